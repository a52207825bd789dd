// Data exchange: input and output points of slaves, and the raw images.
#include <cstdint>
#include <cstdio>
#include <vector>

#include "cli/cli.h"
#include "cli/output.h"

namespace qor {
namespace {

// IDs are appended in argument order; at the first text that does not parse the result is false,
// and the IDs already appended stay in `ids`.
bool parseSlaveIds(const Args& texts, std::vector<int16_t>& ids) {
    for (const std::string_view text : texts) {
        int16_t id = 0;
        if (!parseSlaveId(text, id)) {
            return false;
        }
        ids.push_back(id);
    }
    return true;
}

// "ID VALUE" per line; {"slaves": [{"id", "value"}...]} under `field`.
void printSlaveValues(const char* field, const std::vector<int16_t>& ids,
                      const std::vector<std::uint64_t>& values) {
    Json& list = document()[field] = Json::array();
    for (std::size_t i = 0; i < ids.size(); ++i) {
        // Through uint16_t the ID prints without sign extension: -1 shows as 0xffff, and 5 as
        // 0x005, because %03x pads to three digits.
        const auto id = static_cast<uint16_t>(ids[i]);
        text("0x%03x 0x%llx\n", static_cast<unsigned>(id),
             static_cast<unsigned long long>(values[i]));
        // slaveText gives the JSON form of the same ID.
        list.push_back({{"id", slaveText(id)}, {"value", values[i]}});
    }
}

// read and echo: one ID through the single-slave export, several through the
// multi-slave one.
int readSlaves(const Args& args, bool echo) {
    std::vector<int16_t> ids;
    // args[0] is the device name; at least one slave ID must follow, and every one of them must
    // parse.
    if (args.size() < 2 || !parseSlaveIds(Args(args.begin() + 1, args.end()), ids)) {
        return usage("read and echo take a device name and slave IDs (hexadecimal, up to ffff)");
    }
    // Inside the lambda, `id` is the board handle, while `ids` holds the slave IDs.
    return withBoard(args[0], [&](int16_t id) {
        // One value per slave, in the same order as `ids`, since the library fills the two arrays
        // in parallel.
        std::vector<std::uint64_t> values(ids.size(), 0);
        QorResult result = QOR_OK;
        // A single ID goes through the single-slave call even though the multi-slave one could
        // take a count of one.
        if (ids.size() == 1) {
            result = echo ? QorEchoBackData(id, ids[0], values.data())
                          : QorReadData(id, ids[0], values.data());
            if (result != QOR_OK) {
                return failed(echo ? "QorEchoBackData" : "QorReadData", result);
            }
        } else {
            const auto count = static_cast<int32_t>(ids.size());
            result = echo ? QorEchoBackMultiData(id, count, ids.data(), values.data())
                          : QorReadMultiData(id, count, ids.data(), values.data());
            if (result != QOR_OK) {
                return failed(echo ? "QorEchoBackMultiData" : "QorReadMultiData", result);
            }
        }
        printSlaveValues(echo ? "echo" : "read", ids, values);
        return kOk;
    });
}

int readCommand(const Args& args) {
    return readSlaves(args, false);
}

int echoCommand(const Args& args) {
    return readSlaves(args, true);
}

int writeCommand(const Args& args) {
    if (args.size() < 2) {
        return usage("write takes a device name and ID=VALUE pairs");
    }
    std::vector<int16_t> ids;
    std::vector<std::uint64_t> values;
    for (std::size_t i = 1; i < args.size(); ++i) {
        // Each pair is split at its first '='; "1a=ff", for example, writes 0xff to slave 0x1a,
        // and a value may use all 64 bits.
        const std::size_t eq = args[i].find('=');
        int16_t id = 0;
        std::uint64_t value = 0;
        if (eq == std::string_view::npos || !parseSlaveId(args[i].substr(0, eq), id) ||
            !parseHex(args[i].substr(eq + 1), UINT64_MAX, value)) {
            return usage("write: each pair is ID=VALUE, both hexadecimal");
        }
        ids.push_back(id);
        values.push_back(value);
    }
    return withBoard(args[0], [&](int16_t id) {
        // All pairs are parsed before the board is opened, so a bad pair never reaches the board.
        const QorResult result = ids.size() == 1
                                     ? QorWriteData(id, ids[0], values.data())
                                     : QorWriteMultiData(id, static_cast<int32_t>(ids.size()),
                                                         ids.data(), values.data());
        if (result != QOR_OK) {
            return failed(ids.size() == 1 ? "QorWriteData" : "QorWriteMultiData", result);
        }
        // On success the written pairs go only into the JSON document; text mode prints nothing.
        Json& list = document()["written"] = Json::array();
        for (std::size_t i = 0; i < ids.size(); ++i) {
            list.push_back(
                {{"id", slaveText(static_cast<uint16_t>(ids[i]))}, {"value", values[i]}});
        }
        return kOk;
    });
}

int rawCommand(const Args& args) {
    // Only the exact second argument "--echo" selects the output image; any other second argument
    // is a usage error.
    const bool echo = args.size() == 2 && args[1] == "--echo";
    if (args.empty() || (args.size() == 2 && !echo) || args.size() > 2) {
        return usage("raw takes a device name and optionally --echo");
    }
    return withBoard(args[0], [&](int16_t id) {
        // The 16 words of one image, zeroed before the call.
        uint16_t words[16] = {};
        const QorResult result = echo ? QorEchoBackRawData(id, words) : QorReadRawData(id, words);
        if (result != QOR_OK) {
            return failed(echo ? "QorEchoBackRawData" : "QorReadRawData", result);
        }
        Json& list = document()[echo ? "output_image" : "input_image"] = Json::array();
        for (int w = 0; w < 16; ++w) {
            // Four hex digits per word, separated by spaces on one line.
            text(w == 0 ? "%04x" : " %04x", words[w]);
            list.push_back(words[w]);
        }
        text("\n");
        return kOk;
    });
}

constexpr Command kCommands[] = {
    {"read", "NAME ID...", "input points of input slaves: \"ID VALUE\" per line", readCommand},
    {"write", "NAME ID=VALUE...", "output points of output slaves", writeCommand},
    {"echo", "NAME ID...", "output points as last written: \"ID VALUE\" per line", echoCommand},
    {"raw", "NAME [--echo]", "the 16 words of the input (output) image", rawCommand},
};

}  // namespace

const CommandGroup kDataCommands{"Data", kCommands};

}  // namespace qor
