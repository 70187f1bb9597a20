/*
 * Weighs the case of a path's last component against the other names in its directory, and
 * rewrites the path string only, never a file.
 */
#include "queue/mailbox_case.h"

#include <cerrno>
#include <cstddef>
#include <string>
#include <string_view>
#include <sys/stat.h>

#include "dos/chars.h"
#include "dos/names.h"
#include "dos/sys.h"

namespace queue {

bool stands_out_in_case(const std::string& host_path) {
  std::size_t slash = host_path.rfind('/');
  std::size_t base = slash == std::string::npos ? 0 : slash + 1;
  std::string_view name = std::string_view(host_path).substr(base);
  return dos::has_capital(name) && dos::names_in_small_letters(host_path.substr(0, base), name);
}

bool take_mailbox_case(std::string& host_path) {
  struct stat st;
  // Only ENOENT proves the name free; an entry found, or a different error, leaves the path as
  // given.
  if (dos::sys::lstat(host_path.c_str(), &st) == 0 || errno != ENOENT) return false;
  std::size_t slash = host_path.rfind('/');
  std::size_t base = slash == std::string::npos ? 0 : slash + 1;
  if (!dos::names_in_small_letters(host_path.substr(0, base))) return false;
  // "/Q/MAIL.IN" becomes "/Q/mail.in": base is 3, so the directory part keeps its case.
  for (std::size_t i = base; i < host_path.size(); ++i) host_path[i] = dos::to_lower(host_path[i]);
  return true;
}

}  // namespace queue
