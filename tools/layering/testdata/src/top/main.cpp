/*
 * Exits with 3: High() gives 2 and Low() adds 1.
 */
#include "high/high.h"
#include "low/low.h"

int main() { return High() + Low(); }
