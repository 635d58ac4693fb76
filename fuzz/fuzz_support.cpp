/*
 * Prints a failed check to stderr, then aborts, which libFuzzer reports as a crash.
 */
#include "fuzz.h"

#include <cstdio>
#include <cstdlib>

namespace fuzzing {

void check_failed(const char* what, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what);
    std::abort();
}

} // namespace fuzzing
