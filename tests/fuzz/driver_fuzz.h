// Shared by the fuzz targets of the driver's parsers: a check that reports
// through the fuzzer (abort shows the input that broke it).
#pragma once

#include <cstdio>
#include <cstdlib>

#define DRIVER_FUZZ_CHECK(cond)                                                     \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                 \
    }                                                                               \
  } while (0)
