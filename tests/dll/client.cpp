// A scripted application of the library for the cross-process tests. Reads one
// command per line from standard input and answers each with one line:
//
//   init NAME      -> "<result> <id>"
//   exit ID        -> "<result>"
//   query INDEX    -> "<result>|<device name>|<model name>"
//   unload         -> (with --dlopen) unloads the library: "unloaded"
//   end            -> returns from main without any QorExit (the library's unload
//                     closes what is open); so does the end of input.
//
// With --dlopen the client loads <VEXA_ROOT>/Windows/System32/vexa.dll at run time
// and calls the exports it resolves there, as a tool that binds the library late.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>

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

}  // namespace

int main(int argc, char** argv) {
    Exports exports;
    void* module = nullptr;
    if (argc > 1 && std::string(argv[1]) == "--dlopen" && !bindLate(exports, module)) {
        std::fprintf(stderr, "cannot load the library: %s\n", dlerror());
        return 1;
    }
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
        } else if (command == "end") {
            break;
        } else {
            std::printf("unknown command\n");
        }
        std::fflush(stdout);
    }
    return 0;
}
