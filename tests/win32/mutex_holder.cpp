// Helper process for the named mutex tests.
//   mutex_holder ROOT NAME hold   take the mutex, print "held" (or "abandoned"),
//                                 then wait for stdin to close and exit without
//                                 releasing it
//   mutex_holder ROOT NAME try    wait once without waiting time, print the outcome
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "platform/win32/sync.h"

int main(int argc, char** argv) {
    using namespace vexa::win32;
    if (argc != 4)
        return 2;
    auto mutex = NamedMutex::open(argv[2], argv[1]);
    if (!mutex)
        return 3;
    if (std::strcmp(argv[3], "hold") == 0) {
        WaitResult r = (*mutex)->wait();
        std::printf("%s\n", r.status == WaitStatus::kAbandoned ? "abandoned" : "held");
        std::fflush(stdout);
        char c;
        while (::read(0, &c, 1) > 0) {
        }
        return 0;
    }
    if (std::strcmp(argv[3], "try") == 0) {
        WaitResult r = (*mutex)->wait(std::chrono::milliseconds(0));
        const char* text = r.status == WaitStatus::kSignaled    ? "signaled"
                           : r.status == WaitStatus::kAbandoned ? "abandoned"
                           : r.status == WaitStatus::kTimeout   ? "timeout"
                                                                : "failed";
        std::printf("%s\n", text);
        if (r.status == WaitStatus::kSignaled || r.status == WaitStatus::kAbandoned) {
            (void)(*mutex)->release();
        }
        return 0;
    }
    return 2;
}
