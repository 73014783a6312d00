/*
 * Passes base/text.h on, so includers can call Text() as well.
 */
#pragma once

#include "base/text.h"

int Low();
