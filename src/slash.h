// Requested names arrive with either separator; the run works with backslashes.
#pragma once

#include "field.h"

// Turns every slash of the text into a backslash, in place.
void check_slash(Text& text);
