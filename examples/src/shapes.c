/*
 * Multiplies two sides as doubles: 2.5 by 4.0 gives 10.0.
 */
#include "util.h"

double area(double w, double h) { return w * h; }
