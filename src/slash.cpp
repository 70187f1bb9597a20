#include "slash.h"

#include <algorithm>

// A user on a Unix-minded BBS writes files/readme.txt; the names the run opens and
// logs carry backslashes, as the sysop's directories are written.
void check_slash(Text& text) {
  char* end = text.text + text.size();
  std::replace(text.text, end, '/', '\\');
}
