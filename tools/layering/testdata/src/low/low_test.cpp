#include "low/low.h"

#include <gtest/gtest.h>
