#include "devhost/sim_commands.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/kernel/clock.h"
#include "platform/kernel/interrupt.h"

namespace vexa::host {
namespace {

// Longest set-input waits for a bus cycle to carry its value (a cycle takes a few
// milliseconds; a bus stopped by a master fault never carries it).
constexpr int64_t kInputCarryTimeoutNs = 2'000'000'000;

bool parseNumber(const std::string& text, uint64_t* out) {
    if (text.empty()) {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    if (errno != 0 || *end != '\0') {
        return false;
    }
    *out = v;
    return true;
}

bool parseId(const std::string& text, hw::SlaveId* id) {
    uint64_t v = 0;
    if (!parseNumber(text, &v) || v > 0xFFFF) {
        return false;
    }
    *id = static_cast<hw::SlaveId>(v);
    return true;
}

bool parseOnOff(const std::string& text, bool* on) {
    if (text == "on") {
        *on = true;
        return true;
    }
    if (text == "off") {
        *on = false;
        return true;
    }
    return false;
}

constexpr const char* kSimUsage =
    "sim commands:\n"
    "  dump\n"
    "  set-input ID VALUE\n"
    "  get-output ID\n"
    "  slave-fault ID FAULT on|off\n"
    "  master-fault FAULT on|off\n"
    "  sensing-level ID LEVEL\n"
    "  add-slave JSON\n"
    "  remove-slave ID\n"
    "  move-slave ID NEW-ID\n"
    "  unplug | plug          (the host's: the board leaves the bus or comes back)\n";

}  // namespace

ipc::CtlAnswer runSimCommand(board::Board& board, const std::vector<std::string>& w,
                             const std::function<bool()>& interruptWaiting) {
    auto bad = [] { return ipc::CtlAnswer{2, kSimUsage}; };
    auto result = [](const vexa::Status<std::string>& s) {
        return s ? ipc::CtlAnswer{0, "ok\n"} : ipc::CtlAnswer{1, s.error() + "\n"};
    };
    if (w.empty()) {
        return bad();
    }
    const std::string& c = w[0];
    hw::SlaveId id = 0;
    if (c == "dump" && w.size() == 1) {
        return {0, board.dump()};
    }
    if (c == "set-input" && w.size() == 3 && parseId(w[1], &id)) {
        uint64_t value = 0;
        if (!parseNumber(w[2], &value)) {
            return bad();
        }
        int64_t carriedAt = 0;
        auto r = board.setInput(id, value, &carriedAt);
        if (!r) {
            return {1, r.error() + "\n"};
        }
        // Answer once a bus cycle has carried the value into the input image, so a
        // read that follows the command sees it.
        const int64_t deadline = kernel::nowNanoseconds() + kInputCarryTimeoutNs;
        // Looking runs the cycles that are due (the board catches up to now); an
        // interrupt one of them raises is served in this thread as the look ends, as
        // the board timer serves its own, not handed to the interrupt and
        // deferred-work threads.
        const auto carried = [&board, want = *r] {
            kernel::ServeRaisedLinesHere serveHere;
            return board.completedCycles() >= want;
        };
        while (!carried()) {
            if (kernel::nowNanoseconds() >= deadline) {
                return {1, "the bus did not carry the input (is it stopped by a fault?)\n"};
            }
            kernel::sleepMilliseconds(1);
        }
        // ... and once the interrupt the change raised has been taken (its status
        // read): a change carried while the previous one still waits for the
        // interrupt service merges with it, so a word that goes 0 -> 1 -> 0 between
        // two services shows no edge. A line nobody serves is waited for no longer
        // than the carry.
        while (interruptWaiting() && kernel::nowNanoseconds() < deadline) {
            kernel::sleepMilliseconds(1);
        }
        // The cycle's end on the host's monotonic clock (CLOCK_MONOTONIC, in ns), which
        // other processes read too: where a measured notification starts.
        return {0, "cycle " + std::to_string(*r) + " at " + std::to_string(carriedAt) + " ns\n"};
    }
    // "output" is the older spelling of get-output.
    if ((c == "get-output" || c == "output") && w.size() == 2 && parseId(w[1], &id)) {
        auto r = board.output(id);
        char text[32];
        if (r) {
            std::snprintf(text, sizeof text, "0x%llx\n", static_cast<unsigned long long>(*r));
        }
        return r ? ipc::CtlAnswer{0, text} : ipc::CtlAnswer{1, r.error() + "\n"};
    }
    bool on = false;
    if (c == "slave-fault" && w.size() == 4 && parseId(w[1], &id) && parseOnOff(w[3], &on)) {
        auto fault = board::slaveFaultByName(w[2]);
        if (!fault) {
            return {2, "unknown slave fault '" + w[2] + "'\n"};
        }
        return result(board.setSlaveFault(id, *fault, on));
    }
    if (c == "master-fault" && w.size() == 3 && parseOnOff(w[2], &on)) {
        auto fault = board::masterFaultByName(w[1]);
        if (!fault) {
            return {2, "unknown master fault '" + w[1] + "'\n"};
        }
        board.setMasterFault(*fault, on);
        return {0, "ok\n"};
    }
    uint64_t level = 0;
    if (c == "sensing-level" && w.size() == 3 && parseId(w[1], &id) && parseNumber(w[2], &level) &&
        level <= 0xFFFF) {
        return result(board.setSensingLevel(id, static_cast<uint16_t>(level)));
    }
    if (c == "add-slave" && w.size() >= 2) {
        // The slave as a bus file entry; the words after the command are one JSON text.
        std::string text;
        for (size_t i = 1; i < w.size(); ++i) {
            text += (i > 1 ? " " : "") + w[i];
        }
        auto slave = board::parseSlaveText(text);
        if (!slave) {
            return {2, slave.error() + "\n"};
        }
        return result(board.addSlave(*slave));
    }
    if (c == "remove-slave" && w.size() == 2 && parseId(w[1], &id)) {
        return result(board.removeSlave(id));
    }
    hw::SlaveId to = 0;
    if (c == "move-slave" && w.size() == 3 && parseId(w[1], &id) && parseId(w[2], &to)) {
        return result(board.moveSlave(id, to));
    }
    return bad();
}

}  // namespace vexa::host
