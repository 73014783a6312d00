/*
 * Includes low/low.h, so includers of this header see Low() too.
 */
#pragma once

#include "low/low.h"

int High();
