/*
 * Gets Text() through low/low.h, which includes base/text.h.
 */
#include "low/low.h"

#include <vector>

int Low() { return Text(); }
