// Loads and unloads the library the way a plugin host or ctypes does, for the
// cross-process unload tests:
//
//   dll_unload_client LIBRARY ROUNDS MODE
//
// Each round loads LIBRARY with dlopen, then (MODE) does nothing ("load"), opens
// QOR000 ("open"), or opens it and starts error-status notification with a callback,
// leaving the notification thread's wait pending ("notify"); then unloads it with
// dlclose without any QorExit. Afterwards it prints one line
//
//   "loaded N fds A B threads C D"
//
// (N: 1 when the library is still mapped; A, C: open descriptors and threads before
// the first round; B, D: after the last), or "fail WHAT" and exits 1. It then waits
// until standard input closes and returns from main.
#include <dirent.h>
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vexa.h"

namespace {

int entries(const char* directory) {
    DIR* dir = opendir(directory);
    if (dir == nullptr) {
        return -1;
    }
    int count = 0;
    while (const dirent* entry = readdir(dir)) {
        count += entry->d_name[0] != '.' ? 1 : 0;
    }
    closedir(dir);
    return count - (std::strcmp(directory, "/proc/self/fd") == 0 ? 1 : 0);  // the listing's own
}

void QORAPI onError(uint32_t, uintptr_t, intptr_t, void*) {}

template <typename F>
F resolve(void* module, const char* name) {
    return reinterpret_cast<F>(dlsym(module, name));
}

int fail(const std::string& what) {
    std::printf("fail %s\n", what.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        return fail("usage: dll_unload_client LIBRARY ROUNDS load|open|notify");
    }
    const char* library = argv[1];
    const long rounds = std::strtol(argv[2], nullptr, 10);
    const std::string mode = argv[3];
    const int fdsBefore = entries("/proc/self/fd");
    const int threadsBefore = entries("/proc/self/task");
    for (long round = 0; round < rounds; ++round) {
        void* module = dlopen(library, RTLD_NOW | RTLD_LOCAL);
        if (module == nullptr) {
            return fail(std::string("dlopen: ") + dlerror());
        }
        if (mode != "load") {
            int16_t id = -1;
            const QorResult opened = resolve<decltype(&QorInit)>(module, "QorInit")("QOR000", &id);
            if (opened != QOR_OK) {
                return fail("QorInit " + std::to_string(opened));
            }
            if (mode == "notify") {
                const QorResult set = resolve<decltype(&QorSetErrorStatusCallBackProc)>(
                    module, "QorSetErrorStatusCallBackProc")(id, &onError, nullptr);
                const QorResult started = resolve<decltype(&QorNotifyErrorStatus)>(
                    module, "QorNotifyErrorStatus")(id, 0, nullptr);
                if (set != QOR_OK || started != QOR_OK) {
                    return fail("notify " + std::to_string(set) + " " + std::to_string(started));
                }
            }
        }
        if (dlclose(module) != 0) {
            return fail(std::string("dlclose: ") + dlerror());
        }
    }
    void* still = dlopen(library, RTLD_NOW | RTLD_NOLOAD);
    if (still != nullptr) {
        dlclose(still);
    }
    std::printf("loaded %d fds %d %d threads %d %d\n", still != nullptr ? 1 : 0, fdsBefore,
                entries("/proc/self/fd"), threadsBefore, entries("/proc/self/task"));
    std::fflush(stdout);
    char buffer[64];
    while (std::fread(buffer, 1, sizeof buffer, stdin) > 0) {
    }
    return 0;
}
