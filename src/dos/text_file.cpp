#include "dos/text_file.h"
