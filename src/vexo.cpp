#include "vexo.h"
