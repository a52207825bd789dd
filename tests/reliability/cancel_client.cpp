// One client of the cancel, close and kill suite, talking to the board's device file
// the way the library does:
//
//   reliability_cancel_client PATH MODE
//
// Opens PATH overlapped and registers this process (IOCTL_VEXA_INIT). MODE "fresh"
// then unregisters and closes: "registered <init result> <exit result>". Every other
// mode first starts three overlapped requests: a notification wait
// (IOCTL_VEXA_WAIT_EVENT, which stays pending), a slave listing and a read of slave
// 0x200, then:
//   cancel  CancelIoEx for all of them, waits for their ends, unregisters, closes
//   close   closes the file with them outstanding and waits for their ends
//   kill    prints "ready" and waits to be killed
// and prints "ended <milliseconds from the cancel or close to the last end> <wait's
// error>", or "stuck" when they have not all ended within 5 s; "fail WHAT" on errors.
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "driver/vexa_ioctl.h"
#include "platform/win32/devio/device_file.h"
#include "platform/win32/sync.h"

namespace devio = vexa::win32::devio;
namespace win32 = vexa::win32;

namespace {

int fail(const std::string& what) {
    std::printf("fail %s\n", what.c_str());
    return 1;
}

std::uint32_t registerCall(devio::DeviceFile& file, std::uint32_t code) {
    VEXA_PROCESS_BLOCK block{};
    block.processId = static_cast<std::uint32_t>(getpid());
    std::uint32_t bytes = 0;
    auto sent = file.control(code, &block, sizeof block, &block, sizeof block, &bytes);
    return sent ? block.result : 0xffffffffu;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        return fail("usage");
    }
    const std::string mode = argv[2];
    devio::OpenMode openMode;
    openMode.overlapped = true;
    auto opened = devio::DeviceFile::open(argv[1], openMode);
    if (!opened) {
        return fail("open " + std::to_string(static_cast<unsigned>(opened.error())));
    }
    auto file = std::move(opened).value();
    const std::uint32_t init = registerCall(*file, IOCTL_VEXA_INIT);
    if (mode == "fresh") {
        const std::uint32_t exit = registerCall(*file, IOCTL_VEXA_EXIT);
        std::printf("registered %u %u\n", init, exit);
        return file->close() ? 0 : 1;
    }
    if (init != 0) {
        return fail("init " + std::to_string(init));
    }

    // Alive and unmoved until every request has ended (or the process is killed).
    static VEXA_WAIT_BLOCK wait{};
    static VEXA_SLAVE_INFO_BLOCK slaves{};
    static VEXA_DATA_BLOCK data{};
    wait.processId = static_cast<std::uint32_t>(getpid());
    data.operation = VEXA_DATA_READ;
    data.count = 1;
    data.slaveId[0] = 0x200;
    std::array<std::shared_ptr<win32::Event>, 3> events;
    std::array<std::unique_ptr<devio::Overlapped>, 3> requests;
    for (std::size_t i = 0; i < events.size(); ++i) {
        events[i] = win32::Event::create(true, false);
        requests[i] = std::make_unique<devio::Overlapped>(events[i]);
    }
    struct Start {
        std::uint32_t code;
        void* block;
        std::uint32_t length;
    };
    const std::array<Start, 3> starts = {{{IOCTL_VEXA_WAIT_EVENT, &wait, sizeof wait},
                                          {IOCTL_VEXA_GET_SLAVE_INFO, &slaves, sizeof slaves},
                                          {IOCTL_VEXA_DATA, &data, sizeof data}}};
    for (std::size_t i = 0; i < starts.size(); ++i) {
        auto sent = file->controlOverlapped(starts[i].code, starts[i].block, starts[i].length,
                                            starts[i].block, starts[i].length, requests[i].get());
        if (!sent && sent.error() != devio::kIoPending) {
            return fail("start " + std::to_string(i) + " " +
                        std::to_string(static_cast<unsigned>(sent.error())));
        }
    }
    if (mode == "kill") {
        std::printf("ready\n");
        std::fflush(stdout);
        pause();
        return 0;
    }

    const auto from = std::chrono::steady_clock::now();
    if (mode == "cancel") {
        auto cancelled = file->cancel(nullptr);
        if (!cancelled && cancelled.error() != devio::kNotFound) {
            return fail("cancel " + std::to_string(static_cast<unsigned>(cancelled.error())));
        }
    } else if (mode == "close") {
        if (!file->close()) {
            return fail("close");
        }
    } else {
        return fail("mode " + mode);
    }
    std::array<win32::Waitable*, 3> all = {events[0].get(), events[1].get(), events[2].get()};
    const auto ended = win32::waitForMultiple(all, true, std::chrono::milliseconds(5000));
    if (ended.status != win32::WaitStatus::kSignaled) {
        std::printf("stuck\n");
        return 1;
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - from)
                        .count();
    unsigned waitError = 0;
    if (mode == "cancel") {
        std::uint32_t bytes = 0;
        auto outcome = file->overlappedResult(requests[0].get(), &bytes, false);
        waitError = outcome ? 0u : static_cast<unsigned>(outcome.error());
        registerCall(*file, IOCTL_VEXA_EXIT);
        (void)file->close();
    }
    std::printf("ended %lld %u\n", static_cast<long long>(ms), waitError);
    return 0;
}
