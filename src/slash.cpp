#include "slash.h"
