// A scripted application of the library for the cross-process tests. Reads one
// command per line from standard input and answers each with one line:
//
//   init NAME      -> "<result> <id>"
//   exit ID        -> "<result>"
//   query INDEX    -> "<result>|<device name>|<model name>"
//   unload         -> (with --dlopen) unloads the library: "unloaded"
//
// Data exchange through the linked library (not for --dlopen) on the board of the last
// successful init; numbers in hexadecimal,
// outputs preset to 5a5a... so an untouched output shows:
//   read ID / echo ID            -> "<result> <value>"
//   write ID VALUE               -> "<result>"
//   mread COUNT ID... / mecho COUNT ID...
//                                -> "<result> <value>..." (COUNT values, at least one);
//                                   the 128 IDs sent repeat the given ones
//   mwrite ID=VALUE...           -> "<result>"
//   raw / rawecho                -> "<result> <word>..." (16 words)
//   churn ID POINTS ROUNDS       -> writes ROUNDS different values to the output slave,
//                                   each checked by echo back and in the raw output
//                                   image: "ok <last value>" or "bad <what>"
//   reset-device   -> "<result>"                  (QorResetDevice)
//   firm-mode      -> "<result>"                  (QorSetFirmUpdateMode)
//   setinit A B C D E -> "<result>"               (QorSetInitMode, decimal)
//   getinit        -> "<result> <five settings>"  (QorGetInitMode, decimal; 5a5a untouched)
//   firm LINE      -> "<result>"                  (QorFirmWrite of LINE, mode 0)
//   end            -> returns from main without any QorExit (the library's unload
//                     closes what is open); so does the end of input.
//
// With --dlopen the client loads <VEXA_ROOT>/Windows/System32/vexa.dll at run time
// and calls the exports it resolves there, as a tool that binds the library late.
#include <dlfcn.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "vexa.h"

namespace {

struct Exports {
    decltype(&QorInit) init = &QorInit;
    decltype(&QorExit) exit = &QorExit;
    decltype(&QorQueryDeviceName) query = &QorQueryDeviceName;
};

bool bindLate(Exports& exports, void*& module) {
    const char* root = std::getenv("VEXA_ROOT");
    if (root == nullptr) {
        return false;
    }
    const std::string path = std::string(root) + "/Windows/System32/vexa.dll";
    module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        return false;
    }
    exports.init = reinterpret_cast<decltype(&QorInit)>(dlsym(module, "QorInit"));
    exports.exit = reinterpret_cast<decltype(&QorExit)>(dlsym(module, "QorExit"));
    exports.query =
        reinterpret_cast<decltype(&QorQueryDeviceName)>(dlsym(module, "QorQueryDeviceName"));
    return exports.init != nullptr && exports.exit != nullptr && exports.query != nullptr;
}

constexpr std::uint64_t kUntouched = 0x5A5A5A5A5A5A5A5Aull;

std::uint64_t hexWord(std::istringstream& words) {
    std::string text;
    words >> text;
    return std::strtoull(text.c_str(), nullptr, 16);
}

std::vector<int16_t> slaveList(std::istringstream& words) {
    std::vector<int16_t> given;
    std::string text;
    while (words >> text) {
        given.push_back(static_cast<int16_t>(std::strtoul(text.c_str(), nullptr, 16)));
    }
    std::vector<int16_t> ids(128, 0);
    for (std::size_t i = 0; i < ids.size() && !given.empty(); ++i) {
        ids[i] = given[i % given.size()];
    }
    return ids;
}

// Bits `first` .. `first + points - 1` of the image words, as a value.
std::uint64_t field(const uint16_t* image, unsigned first, unsigned points) {
    std::uint64_t v = 0;
    for (unsigned k = 0; k < points; ++k) {
        const unsigned p = first + k;
        v |= static_cast<std::uint64_t>((image[p / 16] >> (p % 16)) & 1u) << k;
    }
    return v;
}

// Writes and checks `rounds` values of one output slave; other processes write their
// neighbours meanwhile.
std::string churn(int16_t device, int16_t slave, unsigned points, long rounds) {
    const std::uint64_t mask = points >= 64 ? ~0ull : (1ull << points) - 1;
    std::uint64_t state = 0x9E3779B97F4A7C15ull ^ static_cast<std::uint64_t>(slave);
    std::uint64_t value = 0;
    for (long i = 0; i < rounds; ++i) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        std::uint64_t next = (state >> 17) & mask;
        if (next == value) {
            next = ~value & mask;  // every round changes the slave's points
        }
        value = next;
        if (QorResult r = QorWriteData(device, slave, &value); r != QOR_OK) {
            return "bad write " + std::to_string(r);
        }
        std::uint64_t echoed = 0;
        if (QorResult r = QorEchoBackData(device, slave, &echoed); r != QOR_OK || echoed != value) {
            return "bad echo " + std::to_string(r);
        }
        uint16_t image[16] = {};
        if (QorResult r = QorEchoBackRawData(device, image); r != QOR_OK) {
            return "bad raw " + std::to_string(r);
        }
        if (field(image, static_cast<unsigned>(slave) & 0xFF, points) != value) {
            return "bad image at round " + std::to_string(i);
        }
    }
    char text[32];
    std::snprintf(text, sizeof text, "ok %llx", static_cast<unsigned long long>(value));
    return text;
}

void printValues(QorResult result, const std::uint64_t* values, long count) {
    std::printf("%u", result);
    for (long i = 0; i < count; ++i) {
        std::printf(" %llx", static_cast<unsigned long long>(values[i]));
    }
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    Exports exports;
    void* module = nullptr;
    if (argc > 1 && std::string(argv[1]) == "--dlopen" && !bindLate(exports, module)) {
        std::fprintf(stderr, "cannot load the library: %s\n", dlerror());
        return 1;
    }
    int16_t device = -1;  // the board of the last successful init
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string command;
        words >> command;
        if (command == "init") {
            std::string name;
            words >> name;
            if (name == "<empty>") {
                name.clear();
            }
            int16_t id = -1;
            const QorResult result = exports.init(name.c_str(), &id);
            if (result == QOR_OK) {
                device = id;
            }
            std::printf("%u %d\n", result, id);
        } else if (command == "exit") {
            long id = 0;
            words >> id;
            std::printf("%u\n", exports.exit(static_cast<int32_t>(id)));
        } else if (command == "query") {
            long index = 0;
            words >> index;
            char name[QOR_DEVICE_NAME_SIZE] = {};
            char model[QOR_DEVICE_NAME_SIZE] = {};
            const QorResult result = exports.query(static_cast<int32_t>(index), name, model);
            std::printf("%u|%s|%s\n", result, name, model);
        } else if (command == "unload" && module != nullptr) {
            dlclose(module);
            module = nullptr;
            std::printf("unloaded\n");
        } else if (command == "read" || command == "echo") {
            const auto slave = static_cast<int32_t>(hexWord(words));
            std::uint64_t value = kUntouched;
            const QorResult result = command == "read" ? QorReadData(device, slave, &value)
                                                       : QorEchoBackData(device, slave, &value);
            printValues(result, &value, 1);
        } else if (command == "write") {
            const auto slave = static_cast<int32_t>(hexWord(words));
            const std::uint64_t value = hexWord(words);
            std::printf("%u\n", QorWriteData(device, slave, &value));
        } else if (command == "mread" || command == "mecho") {
            long count = 0;
            words >> count;
            const std::vector<int16_t> ids = slaveList(words);
            std::vector<std::uint64_t> values(128, kUntouched);
            const auto n = static_cast<int32_t>(count);
            const QorResult result =
                command == "mread" ? QorReadMultiData(device, n, ids.data(), values.data())
                                   : QorEchoBackMultiData(device, n, ids.data(), values.data());
            printValues(result, values.data(), count >= 1 && count <= 128 ? count : 1);
        } else if (command == "mwrite") {
            std::vector<int16_t> ids;
            std::vector<std::uint64_t> values;
            std::string pair;
            while (words >> pair) {
                const std::size_t eq = pair.find('=');
                ids.push_back(static_cast<int16_t>(std::strtoul(pair.c_str(), nullptr, 16)));
                values.push_back(std::strtoull(pair.c_str() + eq + 1, nullptr, 16));
            }
            std::printf("%u\n", QorWriteMultiData(device, static_cast<int32_t>(ids.size()),
                                                  ids.data(), values.data()));
        } else if (command == "raw" || command == "rawecho") {
            uint16_t image[16];
            std::fill(image, image + 16, static_cast<uint16_t>(kUntouched));
            const QorResult result = command == "raw" ? QorReadRawData(device, image)
                                                      : QorEchoBackRawData(device, image);
            std::printf("%u", result);
            for (uint16_t word : image) {
                std::printf(" %04x", word);
            }
            std::printf("\n");
        } else if (command == "churn") {
            const auto slave = static_cast<int16_t>(hexWord(words));
            long points = 0, rounds = 0;
            words >> points >> rounds;
            std::printf("%s\n",
                        churn(device, slave, static_cast<unsigned>(points), rounds).c_str());
        } else if (command == "reset-device") {
            std::printf("%u\n", QorResetDevice(device));
        } else if (command == "setinit") {
            long v[5] = {};
            for (long& value : v) {
                words >> value;
            }
            std::printf("%u\n", QorSetInitMode(
                                    device, static_cast<int32_t>(v[0]), static_cast<int32_t>(v[1]),
                                    static_cast<int32_t>(v[2]), static_cast<int32_t>(v[3]),
                                    static_cast<int32_t>(v[4]), 0, 0));
        } else if (command == "firm-mode") {
            std::printf("%u\n", QorSetFirmUpdateMode(device));
        } else if (command == "getinit") {
            int16_t v[5] = {0x5a5a, 0x5a5a, 0x5a5a, 0x5a5a, 0x5a5a};
            const QorResult result =
                QorGetInitMode(device, &v[0], &v[1], &v[2], &v[3], &v[4], nullptr, nullptr);
            std::printf("%u %d %d %d %d %d\n", result, v[0], v[1], v[2], v[3], v[4]);
        } else if (command == "firm") {
            std::string line;
            words >> line;
            char buffer[QOR_FIRM_LINE_SIZE] = {};
            std::snprintf(buffer, sizeof buffer, "%s\n", line.c_str());
            std::printf("%u\n", QorFirmWrite(device, 0, buffer));
        } else if (command == "end") {
            break;
        } else {
            std::printf("unknown command\n");
        }
        std::fflush(stdout);
    }
    return 0;
}
