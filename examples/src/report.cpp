/*
 * Prints a label and a value with six decimals, callable from C.
 */
#include <cstdio>
#include <string>

#include "util.h"

extern "C" void report(const char* what, double value) {
  std::string line = std::string(what) + ": " + std::to_string(value);
  std::puts(line.c_str());
}
