// Error status: the master flags and the slaves in error, decoded, and their reset.
#include <cstdio>

#include "cli/cli.h"
#include "cli/output.h"
#include "cli/status_words.h"

namespace qor {
namespace {

int errorsCommand(const Args& args) {
    // Only the exact second argument "--refresh" turns refresh on.
    const bool refresh = args.size() == 2 && args[1] == "--refresh";
    if (args.empty() || args.size() > 2 || (args.size() == 2 && !refresh)) {
        return usage("errors takes a device name and optionally --refresh");
    }
    return withBoard(args[0], [&](int16_t id) {
        uint32_t master = 0;
        int16_t count = 0;
        // Both arrays are left uninitialized; only the first `count` entries are read after the
        // call.
        int16_t ids[QOR_MAX_SLAVES];
        uint32_t status[QOR_MAX_SLAVES];
        const QorResult result =
            QorGetErrorStatus(id, &master, &count, ids, status, refresh ? 1 : 0);
        if (result != QOR_OK) {
            return failed("QorGetErrorStatus", result);
        }
        // Master flags of zero print as "normal"; any other value is decoded into its words.
        text("master 0x%08x %s\n", master,
             master == 0 ? "normal" : joinWords(masterWords(master)).c_str());
        text("%d slave%s in error\n", count, count == 1 ? "" : "s");
        Json& doc = document();
        doc["master"] = {{"flags", master}, {"words", masterWords(master)}};
        doc["count"] = count;
        Json& list = doc["slaves"] = Json::array();
        // The loop is bounded by QOR_MAX_SLAVES as well as by `count`, so a larger reported count
        // never reads past the arrays.
        for (int i = 0; i < count && i < QOR_MAX_SLAVES; ++i) {
            const auto slave = static_cast<uint16_t>(ids[i]);
            text("0x%03x  0x%08x %s\n", static_cast<unsigned>(slave), status[i],
                 joinWords(slaveWords(status[i])).c_str());
            list.push_back({{"id", slaveText(slave)},
                            {"status", status[i]},
                            {"words", slaveWords(status[i])}});
        }
        return kOk;
    });
}

int resetErrorsCommand(const Args& args) {
    if (args.size() != 1) {
        return usage("reset-errors takes a device name");
    }
    return withBoard(args[0], [&](int16_t id) {
        // The result is mapped to kOk or to failed()'s status in the return below.
        const QorResult result = QorResetErrorStatus(id);
        document()["reset"] = "error status";
        return result == QOR_OK ? kOk : failed("QorResetErrorStatus", result);
    });
}

constexpr Command kCommands[] = {
    {"errors", "NAME [--refresh]",
     "the master flags and the slaves in error, with their status bits in words; --refresh "
     "lets the bus processor refresh the status first",
     errorsCommand},
    {"reset-errors", "NAME", "clears the error status of the master and the slaves",
     resetErrorsCommand},
};

}  // namespace

const CommandGroup kErrorCommands{"Errors", kCommands};

}  // namespace qor
