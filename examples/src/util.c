/*
 * Adds two ints; the sum must fit in an int.
 */
#include "util.h"

int add(int a, int b) { return a + b; }
