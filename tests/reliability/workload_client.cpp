// The client workload of the forced pending suite, whose output must not depend on
// how the host completes requests:
//
//   reliability_workload_client DEVHOST ROUNDS
//
// Each round opens QOR000 (VEXA_ROOT's system), lists the slaves, writes every
// output slave and echoes it back, reads every input slave one by one and all at
// once, reads the raw images, the error status, the initial settings and the
// firmware version, asks what must fail (unknown id, unknown slave, no buffer,
// too many slaves), registers an input-change callback on input 0x200 point 0,
// sets that input through `DEVHOST --root $VEXA_ROOT ctl sim 0 set-input` and waits
// for the edge, then closes. One line per call: its name, result and outputs.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "vexa.h"

namespace {

std::mutex g_mu;  // guards g_edges
std::condition_variable g_edge;
std::vector<long> g_edges;

void QORAPI onInput(uint32_t, uintptr_t wParam, intptr_t lParam, void*) {
    std::lock_guard lock(g_mu);
    g_edges.push_back(static_cast<long>(((wParam >> 16) & 0xFFFF) << 20) |
                      static_cast<long>(static_cast<uintptr_t>(lParam) & 0xFFFFF));
    g_edge.notify_all();
}

void line(const char* call, QorResult r, const std::string& outputs = {}) {
    std::printf("%s %u%s%s\n", call, r, outputs.empty() ? "" : " ", outputs.c_str());
}

std::string hex(uint64_t v) {
    char b[32];
    std::snprintf(b, sizeof b, "%llx", static_cast<unsigned long long>(v));
    return b;
}

bool setInput(const char* devhost, unsigned value) {
    const char* root = std::getenv("VEXA_ROOT");
    const pid_t child = ::fork();
    if (child == 0) {
        // Its answer is not part of the workload's output.
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDOUT_FILENO);
        const std::string v = std::to_string(value);
        ::execl(devhost, devhost, "--root", root, "ctl", "sim", "0", "set-input", "0x200",
                v.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

void round(const char* devhost, int r) {
    int16_t id = -1;
    QorResult res = QorInit("QOR000", &id);
    line("QorInit", res);
    if (res != QOR_OK) {
        return;
    }
    int16_t count = 0;
    int16_t ids[QOR_MAX_SLAVES] = {};
    uint16_t w27[QOR_MAX_SLAVES], w28[QOR_MAX_SLAVES], in[QOR_MAX_SLAVES], out[QOR_MAX_SLAVES];
    res = QorGetSlaveInfo(id, &count, ids, w27, w28, in, out, 0);
    std::string listed;
    for (int k = 0; k < count && res == QOR_OK; ++k) {
        listed += hex(static_cast<uint16_t>(ids[k])) + ",";
    }
    line("QorGetSlaveInfo", res, listed);
    std::vector<int16_t> inputs;
    for (int k = 0; k < count && res == QOR_OK; ++k) {
        const int slave = ids[k];
        if (slave < 0x200) {
            const uint64_t value = 0x1111ull * static_cast<uint64_t>(r + k + 1);
            line("QorWriteData", QorWriteData(id, slave, &value));
            uint64_t echoed = 0;
            const QorResult e = QorEchoBackData(id, slave, &echoed);
            line("QorEchoBackData", e, hex(echoed));
        } else {
            inputs.push_back(static_cast<int16_t>(slave));
            uint64_t value = 0;
            const QorResult e = QorReadData(id, slave, &value);
            line("QorReadData", e, hex(value));
        }
    }
    if (!inputs.empty()) {
        std::vector<uint64_t> values(inputs.size());
        const QorResult e =
            QorReadMultiData(id, static_cast<int32_t>(inputs.size()), inputs.data(), values.data());
        std::string all;
        for (uint64_t v : values) {
            all += hex(v) + ",";
        }
        line("QorReadMultiData", e, all);
    }
    uint16_t words[16] = {};
    res = QorReadRawData(id, words);
    line("QorReadRawData", res, hex(words[0]));
    res = QorEchoBackRawData(id, words);
    line("QorEchoBackRawData", res, hex(words[0]));
    uint32_t master = 0;
    int16_t errCount = 0;
    int16_t errIds[QOR_MAX_SLAVES];
    uint32_t errStatus[QOR_MAX_SLAVES];
    res = QorGetErrorStatus(id, &master, &errCount, errIds, errStatus, 1);
    line("QorGetErrorStatus", res, hex(master) + " " + std::to_string(errCount));
    int16_t p[7] = {};
    res = QorGetInitMode(id, &p[0], &p[1], &p[2], &p[3], &p[4], &p[5], &p[6]);
    line("QorGetInitMode", res, std::to_string(p[0]) + " " + std::to_string(p[1]));
    uint16_t version = 0;
    line("QorGetFirmVersion", QorGetFirmVersion(id, &version), hex(version));
    uint64_t value = 0;
    line("QorReadData(unknown id)", QorReadData(id + 100, 0x200, &value));
    line("QorReadData(unknown slave)", QorReadData(id, 0x2FE, &value));
    line("QorReadData(no buffer)", QorReadData(id, 0x200, nullptr));
    std::vector<int16_t> many(200, 0x200);
    std::vector<uint64_t> manyValues(200);
    line("QorReadMultiData(200)", QorReadMultiData(id, 200, many.data(), manyValues.data()));

    {
        std::lock_guard lock(g_mu);
        g_edges.clear();
    }
    line("QorSetInputChangeCallBackProc", QorSetInputChangeCallBackProc(id, onInput, nullptr));
    line("QorNotifyInputChange", QorNotifyInputChange(id, 0x200, 0, 3, nullptr));
    const bool set = setInput(devhost, 1) && setInput(devhost, 0);
    std::string edges;
    {
        std::unique_lock lock(g_mu);
        g_edge.wait_for(lock, std::chrono::seconds(30), [] { return g_edges.size() >= 2; });
        for (long e : g_edges) {
            edges += hex(static_cast<uint64_t>(e)) + ",";
        }
    }
    std::printf("edges %s %s\n", set ? "set" : "not-set", edges.c_str());
    line("QorExit", QorExit(id));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: reliability_workload_client DEVHOST ROUNDS\n");
        return 2;
    }
    const int rounds = std::atoi(argv[2]);
    for (int r = 0; r < rounds; ++r) {
        std::printf("round %d\n", r);
        round(argv[1], r);
    }
    std::fflush(stdout);
    return 0;
}
