#include "thrash.h"
