// How long one data request holds the device lock: the driver's IOCTL_VEXA_DATA
// handler over the board simulator, in one process, the lock never contended, the
// board's interrupt connected (every channel access runs synchronised with it, as in
// the host) and the board reading the real clock.
//
//   lockhold_bench [--iterations N]
//
// Measures, on a board whose bus has 127 two-point input slaves (0x200, 0x202, ...
// 0x2FC) and one 16-point output slave (0x000):
//   read_x127   one request reading all 127 input slaves (QorReadMultiData's block);
//   read        one request reading one input slave.
// The time of a whole request through dispatch (block copied in and out, request
// made and completed) bounds the lock's hold from above. Prints p50 and p99 in
// microseconds and the result rows bench/run collects.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench/support/measure.h"
#include "tests/driver_board/device_fixture.h"

namespace vexa::driver::test {
namespace {

int g_iterations = 20000;

constexpr int kInputSlaves = 127;

board::BusDescription bus() {
    board::BusDescription b;
    board::SlaveConfig out;
    out.id = 0x000;
    out.kind = board::SlaveKind::Output;
    out.points = 16;
    out.model = 1;
    b.slaves.push_back(out);
    for (int k = 0; k < kInputSlaves; ++k) {
        board::SlaveConfig in;
        in.id = static_cast<hw::SlaveId>(0x200 + 2 * k);
        in.kind = board::SlaveKind::Input;
        in.points = 2;
        in.model = 2;
        b.slaves.push_back(in);
    }
    return b;
}

class LockHold : public DeviceOnBoardFixture {};

TEST_F(LockHold, DataRequests) {
    board::BoardOptions options = boardOptions();
    options.clock = [] { return kernel::portAccessTime(); };  // as the host's boards
    startDevice(bus(), std::move(options));
    // From here the board (and the driver's delays) run on the real clock, and the
    // ports go straight to the board, as in the host.
    kernel::setCurrentClock(nullptr);
    ASSERT_EQ(kernel::unmapPortRange(kPortBase), kernel::Status::Success);
    ASSERT_EQ(kernel::mapPortRange(kPortBase, hw::PORT_RANGE_LENGTH, backend_.get()),
              kernel::Status::Success);
    Client& c = client(100);

    VEXA_DATA_BLOCK many{};
    many.operation = VEXA_DATA_READ;
    many.count = kInputSlaves;
    for (int k = 0; k < kInputSlaves; ++k) {
        many.slaveId[k] = static_cast<std::int16_t>(0x200 + 2 * k);
    }
    VEXA_DATA_BLOCK one{};
    one.operation = VEXA_DATA_READ;
    one.count = 1;
    one.slaveId[0] = 0x200;
    for (const VEXA_DATA_BLOCK* b : {&many, &one}) {
        ASSERT_EQ(request(c, IOCTL_VEXA_DATA, *b).result, QOR_OK);
    }

    const bench::Stats x127 = bench::measure(g_iterations, [&] {
        if (request(c, IOCTL_VEXA_DATA, many).result != QOR_OK) {
            std::abort();
        }
    });
    const bench::Stats single = bench::measure(g_iterations, [&] {
        if (request(c, IOCTL_VEXA_DATA, one).result != QOR_OK) {
            std::abort();
        }
    });
    std::printf("%d iterations, in one process, lock uncontended\n", g_iterations);
    std::printf("  %-10s p50 %7.2f us  p99 %7.2f us\n", "read_x127", x127.p50, x127.p99);
    std::printf("  %-10s p50 %7.2f us  p99 %7.2f us\n", "read", single.p50, single.p99);
    bench::printResult("QorReadMultiData x127: device lock held per call (whole request, p50)",
                       "<= 2 us", "%.2f us (p99 %.2f us; one slave %.2f us)", x127.p50, x127.p99,
                       single.p50);
}

}  // namespace
}  // namespace vexa::driver::test

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    ::testing::InitGoogleTest(&argc, argv);
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--iterations") == 0 && i + 1 < argc) {
            vexa::driver::test::g_iterations = std::max(100, std::atoi(argv[++i]));
        } else {
            std::fprintf(stderr, "usage: lockhold_bench [--iterations N]\n");
            return 2;
        }
    }
    return RUN_ALL_TESTS();
}
