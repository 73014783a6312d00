#include "testing/skillcontrol/fakes.h"
