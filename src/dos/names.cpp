#include "dos/names.h"
