// The bare loopback client's former name: include "net/test_util.h", where
// the net folder's test kits are.
#pragma once

#include "net/test_util.h"
