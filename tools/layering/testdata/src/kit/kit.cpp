/*
 * Calls Text() while naming only its own header here.
 */
#include "kit/kit.h"

int Kit() { return Text(); }
