// Helper process for the named mutex tests.
//   mutex_holder ROOT NAME hold   take the mutex, print "held" (or "abandoned"),
//                                 then wait for stdin to close and exit without
//                                 releasing it
//   mutex_holder ROOT NAME try    wait once without waiting time, print the outcome
//   mutex_holder ROOT NAME event-wait
//                                 open the named auto-reset event NAME of ROOT, print
//                                 "waiting", wait up to 60 s, print the outcome
//   mutex_holder ROOT NAME event-set
//                                 open the named event NAME of ROOT, set it, print "set"
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/win32/sync.h"

int main(int argc, char** argv) {
    using namespace vexa::win32;
    if (argc != 4)
        return 2;
    if (std::strncmp(argv[3], "event-", 6) == 0) {
        ::setenv("VEXA_ROOT", argv[1], 1);
        auto event = Event::create(false, false, argv[2]);
        if (!event)
            return 3;
        if (std::strcmp(argv[3], "event-set") == 0) {
            event->set();
            std::printf("set\n");
            return 0;
        }
        std::printf("waiting\n");
        std::fflush(stdout);
        WaitResult r = waitForSingle(*event, std::chrono::seconds(60));
        std::printf("%s\n", r.status == WaitStatus::kSignaled ? "signaled" : "timeout");
        return 0;
    }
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
