// Slaves: the slave list, a slave's network information, its parameters and its ID.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "cli/cli.h"
#include "cli/output.h"

namespace qor {
namespace {

// While alive, shows on a terminal (standard error) how long the current step has
// been running, once a second; it clears its line as it goes.
class Progress {
public:
    // Starts the ticker thread only when standard error is a terminal and JSON mode is off;
    // otherwise shower_ stays unjoinable and the destructor has nothing to do.
    explicit Progress(const char* what) : what_(what) {
        if (::isatty(STDERR_FILENO) == 0 || jsonOutput()) {
            return;
        }
        shower_ = std::thread([this] {
            const auto start = std::chrono::steady_clock::now();
            // The thread holds lock_ while printing; wait_for releases it during each one-second
            // wait.
            std::unique_lock<std::mutex> guard(lock_);
            do {
                const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                                         std::chrono::steady_clock::now() - start)
                                         .count();
                std::fprintf(stderr, "\r%s... %llds", what_, static_cast<long long>(seconds));
                std::fflush(stderr);
            } while (!done_.wait_for(guard, std::chrono::seconds(1), [this] { return stop_; }));
            // A carriage return, then the ANSI erase-to-end-of-line sequence, so the progress text
            // does not stay in front of later output.
            std::fprintf(stderr, "\r\033[K");
            std::fflush(stderr);
        });
    }
    ~Progress() {
        if (shower_.joinable()) {
            {
                std::lock_guard<std::mutex> guard(lock_);
                // stop_ is set under lock_ so the wait predicate sees it; notify_all wakes the
                // thread without waiting out the second, and join must finish before the members
                // the thread uses are destroyed.
                stop_ = true;
            }
            done_.notify_all();
            shower_.join();
        }
    }
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

private:
    const char* what_;
    std::mutex lock_;
    std::condition_variable done_;
    bool stop_ = false;  // guarded by lock_
    std::thread shower_;
};

int slavesCommand(const Args& args) {
    long long mode = 0;
    // The flag is recognized only as the second and third arguments after the name, so "slaves
    // NAME --mode 1" has three arguments; any count other than one or three is a usage error.
    if (args.size() == 3 && args[1] == "--mode") {
        if (!parseDecimal(args[2], 0, 2, mode)) {
            return usage("slaves: --mode takes 0 (current list), 1 (re-detect) or 2 (refresh)");
        }
    } else if (args.size() != 1) {
        return usage("slaves takes a device name and optionally --mode 0|1|2");
    }
    return withBoard(args[0], [&](int16_t id) {
        int16_t count = 0;
        int16_t ids[QOR_MAX_SLAVES];
        uint16_t word27[QOR_MAX_SLAVES], word28[QOR_MAX_SLAVES];
        uint16_t inputs[QOR_MAX_SLAVES], outputs[QOR_MAX_SLAVES];
        QorResult result;
        {
            // The block ends Progress before failed() or the table prints, so its line is cleared
            // first.
            Progress progress(mode == 1 ? "re-detecting the slaves" : "reading the slave list");
            result = QorGetSlaveInfo(id, &count, ids, word27, word28, inputs, outputs,
                                     static_cast<int32_t>(mode));
        }
        if (result != QOR_OK) {
            return failed("QorGetSlaveInfo", result);
        }
        text("ID     KIND    INPUTS OUTPUTS  0x27    0x28\n");
        Json& list = document()["slaves"] = Json::array();
        // The QOR_MAX_SLAVES bound keeps the loop inside the arrays even if count reports more;
        // the printed count is the reported one.
        for (int i = 0; i < count && i < QOR_MAX_SLAVES; ++i) {
            const auto slave = static_cast<uint16_t>(ids[i]);
            // Both counts nonzero give "mixed", 4 inputs and 0 outputs give "input", and neither
            // gives "-".
            const char* kind = inputs[i] != 0 && outputs[i] != 0 ? "mixed"
                               : inputs[i] != 0                  ? "input"
                               : outputs[i] != 0                 ? "output"
                                                                 : "-";
            text("0x%03x  %-6s  %6u %7u  0x%04x  0x%04x\n", slave, kind, inputs[i], outputs[i],
                 word27[i], word28[i]);
            list.push_back({{"id", slaveText(slave)},
                            {"kind", kind},
                            {"inputs", inputs[i]},
                            {"outputs", outputs[i]},
                            {"word27", word27[i]},
                            {"word28", word28[i]}});
        }
        text("%d slave%s\n", count, count == 1 ? "" : "s");
        document()["count"] = count;
        return kOk;
    });
}

const char* ioType(uint16_t word2b) {
    // Bits 6 and 7 pick the type: 0x0080 gives (0x80 >> 6) & 3 = 2, "mix"; both bits set give "-".
    switch ((word2b >> 6) & 3) {
        case 0:
            return "in";
        case 1:
            return "out";
        case 2:
            return "mix";
        default:
            return "-";
    }
}

int infoCommand(const Args& args) {
    int16_t slave = 0;
    if (args.size() != 2 || !parseSlaveId(args[1], slave)) {
        return usage("info takes a device name and a slave ID (hexadecimal)");
    }
    return withBoard(args[0], [&](int16_t id) {
        uint16_t info[9] = {};
        const QorResult result = QorGetSlaveNetInfo(id, slave, info);
        if (result != QOR_OK) {
            return failed("QorGetSlaveNetInfo", result);
        }
        // Index w of info holds word 0x27 + w: 0 is 0x27, 1 is 0x28, 4 is 0x2b, 5 is 0x2c.
        text("0x27  0x%04x\n", info[0]);
        text("0x28  0x%04x  sensing level %u\n", info[1], info[1]);
        text("0x2b  0x%04x  I/O type %s\n", info[4], ioType(info[4]));
        text("0x2c  0x%04x  model code\n", info[5]);
        Json& doc = document();
        doc["id"] = slaveText(static_cast<uint16_t>(slave));
        doc["word27"] = info[0];
        doc["word28"] = info[1];
        doc["sensing_level"] = info[1];
        doc["word2b"] = info[4];
        doc["io_type"] = ioType(info[4]);
        doc["word2c"] = info[5];
        doc["model_code"] = info[5];
        for (int w = 6; w < 9; ++w) {
            // 0x2c + w - 5 equals 0x27 + w, so w = 6 to 8 prints words 0x2d to 0x2f and names the
            // fields word2d to word2f.
            text("0x%02x  0x%04x\n", 0x2c + w - 5, info[w]);
            char name[16];
            std::snprintf(name, sizeof name, "word%02x", 0x2c + w - 5);
            doc[name] = info[w];
        }
        return kOk;
    });
}

int paramCommand(const Args& args) {
    int16_t slave = 0;
    long long number = 0;
    std::uint64_t value = 0;
    // The parameter number must fit in int16 though it is passed as int32; the optional
    // hexadecimal value is capped at 0xFFFF.
    if ((args.size() != 3 && args.size() != 4) || !parseSlaveId(args[1], slave) ||
        !parseDecimal(args[2], INT16_MIN, INT16_MAX, number) ||
        (args.size() == 4 && !parseHex(args[3], 0xFFFF, value))) {
        return usage(
            "param takes a device name, a slave ID (hexadecimal), a parameter number (decimal) "
            "and, to write it, a value (hexadecimal, up to ffff)");
    }
    return withBoard(args[0], [&](int16_t id) {
        // These fields are filled before the call, but main prints the document only when the
        // returned status is kOk.
        Json& doc = document();
        doc["id"] = slaveText(static_cast<uint16_t>(slave));
        doc["param"] = number;
        if (args.size() == 4) {
            const QorResult result = QorWriteSlaveParam(id, slave, static_cast<int32_t>(number),
                                                        static_cast<int32_t>(value));
            doc["written"] = value;
            return result == QOR_OK ? kOk : failed("QorWriteSlaveParam", result);
        }
        int16_t read = 0;
        const QorResult result = QorReadSlaveParam(id, slave, static_cast<int32_t>(number), &read);
        if (result != QOR_OK) {
            return failed("QorReadSlaveParam", result);
        }
        // The int16 read back is shown as unsigned 16 bits, so -1 prints as 0xffff.
        text("0x%04x\n", static_cast<uint16_t>(read));
        doc["value"] = static_cast<uint16_t>(read);
        return kOk;
    });
}

int idChangeCommand(const Args& args) {
    int16_t from = 0, to = 0;
    if (args.size() != 3 || !parseSlaveId(args[1], from) || !parseSlaveId(args[2], to)) {
        return usage("id-change takes a device name and two slave IDs (hexadecimal)");
    }
    return withBoard(args[0], [&](int16_t id) {
        const QorResult result = QorRemoteIdChange(id, from, to);
        document()["from"] = slaveText(static_cast<uint16_t>(from));
        document()["to"] = slaveText(static_cast<uint16_t>(to));
        return result == QOR_OK ? kOk : failed("QorRemoteIdChange", result);
    });
}

// Each entry gives the name, the argument text, the summary and the handler; qor's usage lists
// them and main matches the command by name.
constexpr Command kCommands[] = {
    {"slaves", "NAME [--mode 0|1|2]",
     "the slave list: the current one, after re-detecting the slaves (1) or refreshed from the "
     "board (2)",
     slavesCommand},
    {"info", "NAME ID", "a slave's network information words", infoCommand},
    {"param", "NAME ID N [VALUE]", "reads parameter N of a slave, or writes VALUE to it",
     paramCommand},
    {"id-change", "NAME OLD NEW", "changes a slave's ID", idChangeCommand},
};

}  // namespace

const CommandGroup kSlaveCommands{"Slaves", kCommands};

}  // namespace qor
