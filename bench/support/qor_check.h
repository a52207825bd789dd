// Stops a benchmark at the first failed library call.
#pragma once

#include <cstdio>
#include <cstdlib>

#include "vexa.h"

namespace vexa::bench {

// Prints the call and its result and ends the process at once (no exit handlers:
// a measuring process may hold the library's threads).
inline void check(const char* call, QorResult result) {
    if (result != QOR_OK) {
        std::fprintf(stderr, "%s : %u\n", call, result);
        std::_Exit(1);
    }
}

}  // namespace vexa::bench
