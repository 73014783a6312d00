/*
 * Declares the function at the bottom of the call chain.
 */
#pragma once

int Text();
