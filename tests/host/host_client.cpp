// A client process for the host's tests: opens a device path of a root the way
// the library does and runs the actions named on its command line, printing
// one line per result. Exit status 0 when every action succeeded.
//
//   host_client ROOT PATH ACTION...
//     echo:SIZE:COUNT   COUNT echo requests of SIZE bytes, contents checked
//     query             prints "pid=<requestor pid seen by the driver>"
//     pend-and-hang     starts an overlapped pending request, prints "pending",
//                       then blocks forever (the test kills the process)
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/win32/devio/device_file.h"
#include "tests/testdriver/testdriver_codes.h"

using vexa::win32::devio::DeviceFile;
using vexa::win32::devio::OpenMode;
using vexa::win32::devio::Overlapped;

namespace {

bool echo(DeviceFile& f, uint32_t size, int count) {
    std::vector<uint8_t> in(size), out(size);
    for (int i = 0; i < count; ++i) {
        for (uint32_t k = 0; k < size; ++k) {
            in[k] = static_cast<uint8_t>(k * 7 + static_cast<uint32_t>(i) + ::getpid());
        }
        std::fill(out.begin(), out.end(), 0);
        uint32_t bytes = 0;
        auto s = f.control(vexa::testdriver::kEcho, in.data(), size, out.data(), size, &bytes);
        if (!s || bytes != size || in != out) {
            std::printf("echo %u failed at %d (bytes %u)\n", size, i, bytes);
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: host_client ROOT PATH ACTION...\n");
        return 2;
    }
    OpenMode mode;
    mode.overlapped = true;
    auto file = DeviceFile::open(argv[1], argv[2], mode);
    if (!file) {
        std::printf("open failed: %u\n", static_cast<unsigned>(file.error()));
        return 1;
    }
    for (int i = 3; i < argc; ++i) {
        std::string a = argv[i];
        if (a.rfind("echo:", 0) == 0) {
            unsigned size = 0;
            int count = 0;
            if (std::sscanf(a.c_str(), "echo:%u:%d", &size, &count) != 2 ||
                !echo(**file, size, count)) {
                return 1;
            }
            std::printf("ok %s\n", a.c_str());
        } else if (a == "query") {
            vexa::testdriver::Counters c{};
            uint32_t bytes = 0;
            if (!(*file)->control(vexa::testdriver::kQuery, nullptr, 0, &c, sizeof c, &bytes)) {
                return 1;
            }
            std::printf("pid=%u\n", c.requestorPid);
        } else if (a == "pend-and-hang") {
            static Overlapped ov;
            static uint32_t block = 0;
            auto s = (*file)->controlOverlapped(vexa::testdriver::kPend, &block, 4, &block, 4, &ov);
            if (s || s.error() != vexa::win32::devio::kIoPending) {
                return 1;
            }
            std::printf("pending\n");
            std::fflush(stdout);
            for (;;) {
                ::pause();
            }
        } else {
            std::fprintf(stderr, "unknown action %s\n", a.c_str());
            return 2;
        }
        std::fflush(stdout);
    }
    return 0;
}
