// How a fuzz target says that a rule does not hold: it prints what and stops
// the run, and libFuzzer keeps the input that did it.
#ifndef NERIX_TESTS_FUZZ_FUZZ_CHECK_H
#define NERIX_TESTS_FUZZ_FUZZ_CHECK_H

#include <cstdio>
#include <cstdlib>
#include <string>

namespace Nerix::Test {

[[noreturn]] inline void FuzzFailure(const char *what, const std::string &detail = std::string()) {
    std::fprintf(stderr, "fuzz check failed: %s %s\n", what, detail.c_str());
    std::fflush(stderr);
    std::abort();
}

inline void FuzzCheck(bool condition, const char *what, const std::string &detail = std::string()) {
    if (!condition) FuzzFailure(what, detail);
}

}  // namespace Nerix::Test

#endif
