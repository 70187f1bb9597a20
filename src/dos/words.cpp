#include "dos/words.h"
