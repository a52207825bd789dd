// One client of the open/close storm:
//
//   reliability_storm_client CYCLES
//
// Opens QOR000 (VEXA_ROOT's system), reads input slave 0x200 and closes it, CYCLES times.
// Every read must answer as the first (the simulated board's answer does not change
// while nothing changes it). Prints "ok CYCLES", or "fail CYCLE STEP RESULT" at the first failure
// and exits 1.
#include <cstdio>
#include <cstdlib>

#include "vexa.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::printf("fail 0 usage 0\n");
        return 1;
    }
    const long cycles = std::strtol(argv[1], nullptr, 10);
    QorResult firstRead = QOR_OK;  // every cycle's read answers as the first did
    for (long cycle = 0; cycle < cycles; ++cycle) {
        int16_t id = -1;
        QorResult result = QorInit("QOR000", &id);
        if (result != QOR_OK) {
            std::printf("fail %ld QorInit %u\n", cycle, result);
            return 1;
        }
        uint64_t value = 0;
        result = QorReadData(id, 0x200, &value);
        if (cycle == 0) {
            firstRead = result;
        } else if (result != firstRead) {
            std::printf("fail %ld QorReadData %u\n", cycle, result);
            return 1;
        }
        result = QorExit(id);
        if (result != QOR_OK) {
            std::printf("fail %ld QorExit %u\n", cycle, result);
            return 1;
        }
    }
    std::printf("ok %ld\n", cycles);
    return 0;
}
