// The scripted hardware's former name: include "utils/gpu/test_util.h", where
// the GPU folder's test doubles are.
#pragma once

#include "utils/gpu/test_util.h"
