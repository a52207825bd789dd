// Across processes through vexa-devhost: the driver takes the requesting process from
// the host (socket credentials), so one process cannot unregister, impersonate or
// reset another process's registration by naming its identifier.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "driver/result_codes.h"
#include "driver/vexa_ioctl.h"
#include "platform/win32/devio/device_file.h"
#include "tests/support/host_fixture.h"

namespace vexa::driver {
namespace {

namespace devio = win32::devio;

// Sends one request with `block` and returns its result field ("call failed": ~0).
template <typename Block>
std::uint32_t send(devio::DeviceFile& file, std::uint32_t code, Block block) {
    std::uint32_t bytes = 0;
    if (!file.control(code, &block, sizeof block, &block, sizeof block, &bytes) ||
        bytes != sizeof block) {
        return ~0u;
    }
    return block.result;
}

void say(std::uint32_t value) {
    std::printf("%u\n", value);
    std::fflush(stdout);
}

TEST(SenderCheckAcrossProcesses, AnotherProcessesIdentifierChangesNothing) {
    test::TempRoot root;
    auto host = test::HostProcess::start(root.path(), {"--board", "sim"});
    ASSERT_TRUE(host.ok()) << host.error();
    const auto links = (*host)->interfaceLinks();
    ASSERT_EQ(links.size(), 1u);
    std::string path = links[0];
    path[1] = '\\';  // "\??\..." -> "\\?\..."
    const std::string rootPath = root.path();

    int gate[2];
    ASSERT_EQ(pipe(gate), 0);
    // A registers, then waits for the gate and checks it is still registered.
    auto a = test::spawnFunction([&]() -> int {
        close(gate[1]);
        auto file = devio::DeviceFile::open(rootPath, path, devio::OpenMode{});
        if (!file)
            return 10;
        const auto self = static_cast<std::uint32_t>(getpid());
        say(send(**file, IOCTL_VEXA_INIT, VEXA_PROCESS_BLOCK{self, 0}));
        char c;
        if (read(gate[0], &c, 1) != 1)
            return 11;
        say(send(**file, IOCTL_VEXA_GET_ERROR_CHANGE, VEXA_ERROR_CHANGE_BLOCK{0, self, 0}));
        say(send(**file, IOCTL_VEXA_EXIT, VEXA_PROCESS_BLOCK{self, 0}));
        return 0;
    });
    ASSERT_TRUE(a.ok()) << a.error();
    close(gate[0]);
    ASSERT_EQ((*a)->readLine().valueOr("?"), "0");
    const auto aPid = static_cast<std::uint32_t>((*a)->pid());

    // B names A's identifier in every request that carries one.
    auto b = test::spawnFunction([&]() -> int {
        auto file = devio::DeviceFile::open(rootPath, path, devio::OpenMode{});
        if (!file)
            return 10;
        say(send(**file, IOCTL_VEXA_EXIT, VEXA_PROCESS_BLOCK{aPid, 0}));
        say(send(**file, IOCTL_VEXA_INIT, VEXA_PROCESS_BLOCK{aPid, 0}));
        say(send(**file, IOCTL_VEXA_NOTIFY_ERROR_STATUS, VEXA_NOTIFY_ERROR_BLOCK{aPid, 0, 0, 0}));
        say(send(**file, IOCTL_VEXA_RESET_DEVICE, VEXA_PROCESS_BLOCK{aPid, 0}));
        say(send(**file, IOCTL_VEXA_INIT,
                 VEXA_PROCESS_BLOCK{static_cast<std::uint32_t>(getpid()), 0}));
        return 0;
    });
    ASSERT_TRUE(b.ok()) << b.error();
    const std::string refused = std::to_string(QOR_ERR_NO_PROCESS);
    for (const char* what : {"exit", "init", "notify", "reset"}) {
        EXPECT_EQ((*b)->readLine().valueOr("?"), refused) << what;
    }
    EXPECT_EQ((*b)->readLine().valueOr("?"), "0");  // its own identifier works
    EXPECT_EQ((*b)->wait(), 0);

    ASSERT_EQ(write(gate[1], "g", 1), 1);
    close(gate[1]);
    EXPECT_EQ((*a)->readLine().valueOr("?"), "0");  // still registered
    EXPECT_EQ((*a)->readLine().valueOr("?"), "0");
    EXPECT_EQ((*a)->wait(), 0);
    EXPECT_EQ((*host)->stop(), 0) << (*host)->stderrText();
}

}  // namespace
}  // namespace vexa::driver
