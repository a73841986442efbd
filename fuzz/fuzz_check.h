// Property checks for the fuzz targets. A failed check prints what was
// expected and aborts, which libFuzzer reports as a crash and saves the input
// as an artifact, so a property violation is kept like any other finding.
#ifndef VALUE_FUZZ_FUZZ_CHECK_H_
#define VALUE_FUZZ_FUZZ_CHECK_H_

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(condition)                                                             \
  do {                                                                                    \
    if (!(condition)) {                                                                   \
      std::fprintf(stderr, "%s:%d: property violated: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                       \
    }                                                                                     \
  } while (0)

#endif  // VALUE_FUZZ_FUZZ_CHECK_H_
