#pragma once
// What every fuzz target defines, and what those that use Qt share. Each target is built twice:
// with libFuzzer (VURN_FUZZ, clang) and, in the normal test build, as a replay of its corpus.

#include "records.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);

// A fault the fuzzer must report: a broken promise of the code under test, not bad input.
#define FUZZ_CHECK(condition)                                                                      \
    do {                                                                                           \
        if (!(condition))                                                                          \
            ::fuzzing::check_failed(#condition, __FILE__, __LINE__);                               \
    } while (false)

namespace fuzzing {
[[noreturn]] void check_failed(const char* what, const char* file, int line);
} // namespace fuzzing
