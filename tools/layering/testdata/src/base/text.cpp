/*
 * Supplies the constant 1 that Low() and Kit() pass upward.
 */
#include "base/text.h"

int Text() { return 1; }
