#include "high/high.h"

#include "base/text.h"  // through the public dependency of low
#include "kit/kit.h"

int High() { return Low() + Kit(); }
