// The client of the resource failures suite:
//
//   reliability_fault_client ROUNDS
//
// Each round opens QOR000 (VEXA_ROOT's system), reads input slave 0x200, registers
// an input-change callback (which starts the library's notification thread) and
// closes, and prints one line: "init R read R callback R notify R exit R", the
// results of QorInit, QorReadData, QorSetInputChangeCallBackProc,
// QorNotifyInputChange and QorExit (a step after a failed QorInit prints "-").
// VEXA_FAULTS makes the platform layers fail as it says.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "vexa.h"

namespace {

void QORAPI onInput(uint32_t, uintptr_t, intptr_t, void*) {}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc == 2 ? std::atoi(argv[1]) : 1;
    for (int r = 0; r < rounds; ++r) {
        int16_t id = -1;
        const QorResult init = QorInit("QOR000", &id);
        if (init != QOR_OK) {
            std::printf("init %u read - callback - notify - exit -\n", init);
            continue;
        }
        uint64_t value = 0;
        const QorResult read = QorReadData(id, 0x200, &value);
        const QorResult callback = QorSetInputChangeCallBackProc(id, onInput, nullptr);
        const QorResult notify = QorNotifyInputChange(id, 0x200, 0, 3, nullptr);
        const QorResult exit = QorExit(id);
        std::printf("init %u read %u callback %u notify %u exit %u\n", init, read, callback, notify,
                    exit);
    }
    std::fflush(stdout);
    return 0;
}
