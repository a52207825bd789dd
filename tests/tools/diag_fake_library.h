// A stand-in for the library as VexaDiag binds it, for in-process tests: one board
// "QOR000" with three slaves, reads that count, parameters 1-3, and hooks the
// tests set to block or act inside a call. Calls may come from any thread.
#pragma once

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>

#include "VexaDiag/diag_context.h"

namespace vexa::test {

// A single instance, created on first use, shared by every thread and every test; reset() must run
// at the start of each test because the static state outlives one.
struct DiagFake {
    static DiagFake& instance() {
        static DiagFake fake;
        return fake;
    }
    void reset() {
        reads = 0;
        inside = 0;
        maxInside = 0;
        params = 3;
        memoryHook = nullptr;
        slaveInfoHook = nullptr;
    }

    // Atomic, because the monitor thread updates these while the test thread reads them.
    std::atomic<int> reads{0};            // QorReadData calls
    std::atomic<int> inside{0};           // monitor-thread calls in progress
    std::atomic<int> maxInside{0};        // the most at once
    int params = 3;                       // parameters 1..params can be read
    std::function<void()> memoryHook;     // runs inside GlobalMemoryStatusEx
    std::function<void()> slaveInfoHook;  // runs inside QorGetSlaveInfo (monitor thread)

    // Counts a call that only the monitor thread makes, for its duration.
    struct MonitorCall {
        // Raises maxInside to the new count with a compare-exchange loop. A failed exchange
        // reloads `seen`, and the loop stops once the count is not above it. For example, when a
        // second call enters while one is inside, now is 2, seen is 1, and maxInside becomes 2.
        MonitorCall() {
            const int now = ++instance().inside;
            int seen = instance().maxInside.load();
            while (now > seen && !instance().maxInside.compare_exchange_weak(seen, now)) {
            }
        }
        // Runs on every return from the wrapped call, so `inside` goes back down even on early
        // returns.
        ~MonitorCall() { --instance().inside; }
    };

    static diag::DiagBinder binder() {
        diag::DiagBinder b;
        // Fills every entry point the tests need and reports success; the flag and message
        // arguments are ignored.
        b.library = [](diag::DiagLibrary& l, bool, std::string&) {
            l.QorInit = [](const char*, std::int16_t* id) -> QorResult {
                *id = 0;
                return QOR_OK;
            };
            l.QorExit = [](std::int32_t) -> QorResult { return QOR_OK; };
            // Only index 0 names a board; any other index returns QOR_ERR_NO_MORE_DEVICE, which
            // ends the enumeration after one device.
            l.QorQueryDeviceName = [](std::int32_t index, char* name, char* model) -> QorResult {
                if (index != 0) {
                    return QOR_ERR_NO_MORE_DEVICE;
                }
                std::strcpy(name, "QOR000");
                std::strcpy(model, "Q4M6-R03");
                return QOR_OK;
            };
            l.QorGetErrorString = [](std::int32_t code, char* text) -> QorResult {
                std::snprintf(text, QOR_ERROR_TEXT_SIZE, "error %d", static_cast<int>(code));
                return QOR_OK;
            };
            // Counted as a monitor call, with the hook run inside that span. It reports three
            // slaves, 0x010, 0x030 and 0x200, with 0 inputs for 0x010, 0 outputs for 0x200 and 4
            // otherwise; the caller's arrays must hold three entries.
            l.QorGetSlaveInfo = [](std::int32_t, std::int16_t* count, std::int16_t* ids,
                                   std::uint16_t*, std::uint16_t*, std::uint16_t* in,
                                   std::uint16_t* out, std::int32_t) -> QorResult {
                MonitorCall c;
                if (instance().slaveInfoHook) {
                    instance().slaveInfoHook();
                }
                const std::int16_t slaves[] = {0x010, 0x030, 0x200};
                *count = 3;
                for (int i = 0; i < 3; ++i) {
                    ids[i] = slaves[i];
                    in[i] = slaves[i] == 0x010 ? 0 : 4;
                    out[i] = slaves[i] == 0x200 ? 0 : 4;
                }
                return QOR_OK;
            };
            // Reports no master error and one slave in error, 0x200, with the status word 0x20001.
            l.QorGetErrorStatus = [](std::int32_t, std::uint32_t* master, std::int16_t* count,
                                     std::int16_t* ids, std::uint32_t* words,
                                     std::int32_t) -> QorResult {
                *master = 0;
                *count = 1;
                ids[0] = 0x200;
                words[0] = 0x20001;
                return QOR_OK;
            };
            l.QorGetSlaveNetInfo = [](std::int32_t, std::int32_t id,
                                      std::uint16_t* info) -> QorResult {
                // Clears 18 bytes, nine 16-bit words; words 4 and 5 differ for slave 0x200, and
                // word 1 is 388 for every slave.
                std::memset(info, 0, 18);
                info[1] = 388;
                info[4] = static_cast<std::uint16_t>(id == 0x200 ? 0x03 : 0x4F);
                info[5] = id == 0x200 ? 0x0100 : 0x0402;
                return QOR_OK;
            };
            // Each read returns the count after incrementing it, so successive reads give 1, 2, 3,
            // and a test can wait for the count to pass a mark.
            l.QorReadData = [](std::int32_t, std::int32_t, std::uint64_t* v) -> QorResult {
                MonitorCall c;
                *v = static_cast<std::uint64_t>(++instance().reads);
                return QOR_OK;
            };
            l.QorEchoBackData = [](std::int32_t, std::int32_t, std::uint64_t* v) -> QorResult {
                MonitorCall c;
                *v = 0xF;
                return QOR_OK;
            };
            l.QorResetErrorStatus = [](std::int32_t) -> QorResult { return QOR_OK; };
            l.QorNotifyErrorStatus = [](std::int32_t, std::int32_t, QorWindowHandle) -> QorResult {
                return QOR_OK;
            };
            // Any n above `params` returns QOR_ERR_PARAM_TARGET; others give n × 10, so with
            // params 3, n = 3 reads 30 and n = 4 fails. The write below accepts only 1 to params.
            l.QorReadSlaveParam = [](std::int32_t, std::int32_t, std::int32_t n,
                                     std::int16_t* v) -> QorResult {
                if (n > instance().params) {
                    return QOR_ERR_PARAM_TARGET;
                }
                *v = static_cast<std::int16_t>(n * 10);
                return QOR_OK;
            };
            l.QorWriteSlaveParam = [](std::int32_t, std::int32_t, std::int32_t n,
                                      std::int32_t) -> QorResult {
                return n >= 1 && n <= instance().params ? QOR_OK : QOR_ERR_PARAM_NUMBER;
            };
            return true;
        };
        b.system = [](diag::SystemFunctions& f) {
            // Runs the test's hook before filling in a total of 4 << 30 bytes and returning 1.
            f.GlobalMemoryStatusEx = [](diag::MemoryStatusEx* status) {
                if (instance().memoryHook) {
                    instance().memoryHook();
                }
                status->ullTotalPhys = 4ull << 30;
                return 1;
            };
        };
        return b;
    }
};

}  // namespace vexa::test
