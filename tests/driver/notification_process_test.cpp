// Across processes through vexa-devhost on the simulated board: a client keeps an
// overlapped wait outstanding as the library's notification thread does; input edges
// and an error event set with the host's control commands complete it, and the fetch
// hands over the edges and the error change.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "driver/result_codes.h"
#include "driver/vexa_ioctl.h"
#include "platform/win32/devio/device_file.h"
#include "tests/support/host_fixture.h"

namespace vexa::driver {
namespace {

namespace devio = win32::devio;

template <typename Block>
std::uint32_t send(devio::DeviceFile& file, std::uint32_t code, Block& block) {
    // The block is both input and output. A call that fails, or that returns a byte count other
    // than the block's size, yields ~0u instead of the block's result field.
    std::uint32_t bytes = 0;
    if (!file.control(code, &block, sizeof block, &block, sizeof block, &bytes) ||
        bytes != sizeof block) {
        return ~0u;
    }
    return block.result;
}

void say(const std::string& line) {
    // Each line is flushed at once because the parent reads the child's output line by line while
    // the test runs.
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// Waits for news, then fetches it: "records EDGE..." or "error N".
std::string waitAndFetch(devio::DeviceFile& file, std::uint32_t self) {
    VEXA_WAIT_BLOCK wait{0, self};
    devio::Overlapped ov;
    // kIoPending means the wait was queued, which is the normal path here; only other errors end
    // the round.
    if (auto sent = file.controlOverlapped(IOCTL_VEXA_WAIT_EVENT, &wait, sizeof wait, &wait,
                                           sizeof wait, &ov);
        !sent && sent.error() != devio::kIoPending) {
        return "wait not sent";
    }
    // "waiting" is printed only after the wait is outstanding, so the parent changes inputs while
    // the wait is pending and not before it.
    say("waiting");
    std::uint32_t bytes = 0;
    // The final true blocks until the driver completes the wait.
    if (!file.overlappedResult(&ov, &bytes, true)) {
        return "wait failed";
    }
    auto block = std::make_unique<VEXA_INPUT_CHANGE_BLOCK>();
    block->processId = self;
    block->result = 0;
    if (send(file, IOCTL_VEXA_GET_INPUT_CHANGE, *block) != QOR_OK) {
        return "fetch failed";
    }
    std::string line = "records";
    // Records are walked by record and then by slave. The bit masks are copied with memcpy into
    // 64-bit words, and each set bit prints as slave address 0x200 plus its index, then the bit,
    // then the edge; slave 5, bit 0, rising prints " 205:0:rising". A bit set in both masks prints
    // as rising.
    for (int r = 0; r < block->count; ++r) {
        for (int k = 0; k < VEXA_INPUT_SLAVES; ++k) {
            std::uint64_t rising, falling;
            std::memcpy(&rising, &block->rising[r][k], sizeof rising);
            std::memcpy(&falling, &block->falling[r][k], sizeof falling);
            for (int p = 0; p < 64; ++p) {
                if ((rising | falling) >> p & 1) {
                    char text[32];
                    std::snprintf(text, sizeof text, " %X:%d:%s", 0x200 + k, p,
                                  (rising >> p & 1) ? "rising" : "falling");
                    line += text;
                }
            }
        }
    }
    VEXA_ERROR_CHANGE_BLOCK change{0, self, 0};
    if (send(file, IOCTL_VEXA_GET_ERROR_CHANGE, change) != QOR_OK) {
        return "error fetch failed";
    }
    // The error count is appended even when it is zero, so each round prints a complete line.
    return line + " error " + std::to_string(change.changed);
}

TEST(NotificationAcrossProcesses, EdgesAndErrorEventsCompleteTheOverlappedWait) {
    test::TempRoot root;
    auto host = test::HostProcess::start(root.path(), {"--board", "sim"});
    ASSERT_TRUE(host.ok()) << host.error();
    const auto links = (*host)->interfaceLinks();
    ASSERT_EQ(links.size(), 1u);
    std::string path = links[0];
    path[1] = '\\';  // "\??\..." -> "\\?\..."
    const std::string rootPath = root.path();

    // The child opens the device for overlapped I/O, registers, subscribes to one input point and
    // to error notifications, and prints the three results before running three wait-and-fetch
    // rounds.
    auto watcher = test::spawnFunction([&]() -> int {
        devio::OpenMode mode;
        mode.overlapped = true;
        auto file = devio::DeviceFile::open(rootPath, path, mode);
        if (!file) {
            return 10;
        }
        const auto self = static_cast<std::uint32_t>(getpid());
        VEXA_PROCESS_BLOCK init{self, 0};
        VEXA_NOTIFY_INPUT_BLOCK point{0x205, 0, 3, 0, self, 0};
        VEXA_NOTIFY_ERROR_BLOCK errors{self, 0, 0, 0};
        say(std::to_string(send(**file, IOCTL_VEXA_INIT, init)) + " " +
            std::to_string(send(**file, IOCTL_VEXA_NOTIFY_INPUT_CHANGE, point)) + " " +
            std::to_string(send(**file, IOCTL_VEXA_NOTIFY_ERROR_STATUS, errors)));
        for (int round = 0; round < 3; ++round) {
            say(waitAndFetch(**file, self));
        }
        VEXA_PROCESS_BLOCK exit{self, 0};
        send(**file, IOCTL_VEXA_EXIT, exit);
        return 0;
    });
    ASSERT_TRUE(watcher.ok()) << watcher.error();
    // "?" stands for a child that printed no further line.
    const auto next = [&] { return (*watcher)->readLine().valueOr("?"); };
    // Init and both subscriptions must each return 0 before any rounds start.
    ASSERT_EQ(next(), "0 0 0");

    const std::vector<std::string> sim = {"sim", "0"};
    const auto ctl = [&](std::vector<std::string> words) {
        // Every control command is sent with "sim 0" in front of its words.
        words.insert(words.begin(), sim.begin(), sim.end());
        const test::ProgramResult r = (*host)->ctl(words);
        EXPECT_EQ(r.status, 0) << r.out;
    };
    struct Round {
        std::vector<std::string> command;
        std::string fetched;
    } rounds[] = {
        {{"set-input", "0x205", "1"}, "records 205:0:rising error 0"},
        {{"set-input", "0x205", "0"}, "records 205:0:falling error 0"},
        {{"slave-fault", "0x205", "low-voltage", "on"}, "records error 1"},
    };
    for (const Round& r : rounds) {
        // The command is sent only after "waiting" arrives, so each input change lands while a
        // wait is pending.
        ASSERT_EQ(next(), "waiting");
        ctl(r.command);
        EXPECT_EQ(next(), r.fetched);
    }
    EXPECT_EQ((*watcher)->wait(), 0);
    EXPECT_EQ((*host)->stop(), 0) << (*host)->stderrText();
}

}  // namespace
}  // namespace vexa::driver
