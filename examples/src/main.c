/*
 * Prints GREETING, then two results through report, the second as "area: 10.000000".
 */
#include <stdio.h>

#include "util.h"

int main(void) {
  puts(GREETING);
  report("sum", add(2, 3));
  report("area", area(2.5, 4.0));
  return 0;
}
