// Round trip of a control request through vexa-devhost (client channel, host
// reader, test driver echo, reply) against two-process round trips of the same
// run: over a seqpacket socket pair with the host's own frames for that block,
// and over a stream socket pair with the frames the host used before blocks were
// encoded (header + whole block).
//
//   transport_bench [--iterations N]
//
// Blocks: 8 bytes; 409616 bytes without zeros; 409616 bytes of zeros but for a
// few records (what a change-record fetch carries). Prints p50 and p99 of each and
// the ratios of the medians.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "bench/support/measure.h"
#include "platform/ipc/frame.h"
#include "platform/win32/devio/device_file.h"
#include "tests/support/host_fixture.h"
#include "tests/testdriver/testdriver_codes.h"

namespace {

using vexa::bench::SocketKind;
using vexa::bench::Stats;

// Empty when a request failed.
std::optional<Stats> hosted(vexa::win32::devio::DeviceFile& file, const std::vector<uint8_t>& block,
                            int iterations) {
    std::vector<uint8_t> out(block.size());
    const uint32_t size = static_cast<uint32_t>(block.size());
    bool failed = false;
    Stats s = vexa::bench::measure(iterations, [&] {
        uint32_t bytes = 0;
        auto r =
            file.control(vexa::testdriver::kEcho, block.data(), size, out.data(), size, &bytes);
        failed = failed || !r || bytes != size;
    });
    if (failed || out != block) {
        std::fprintf(stderr, "request through the host failed\n");
        return std::nullopt;
    }
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    int iterations = 20000;
    if (argc == 3 && std::strcmp(argv[1], "--iterations") == 0) {
        iterations = std::max(10, std::atoi(argv[2]));
    }
    vexa::test::TempRoot root;
    auto host = vexa::test::HostProcess::start(
        root.path(), {"--driver", vexa::test::testDriverPath(), "--board", "sim"});
    if (!host) {
        std::fprintf(stderr, "%s\n", host.error().c_str());
        return 1;
    }
    auto links = (*host)->interfaceLinks();
    if (links.empty()) {
        std::fprintf(stderr, "the host serves no interface\n");
        return 1;
    }
    vexa::win32::devio::OpenMode mode;
    mode.overlapped = true;
    auto file =
        vexa::win32::devio::DeviceFile::open(root.path(), "\\\\?\\" + links[0].substr(4), mode);
    if (!file) {
        std::fprintf(stderr, "cannot open the test device\n");
        return 1;
    }
    struct Case {
        const char* name;
        std::vector<uint8_t> block;
        int iterations;
    };
    std::vector<uint8_t> records(vexa::ipc::kMaxBlockSize, 0);
    for (size_t r = 0; r < 100; ++r) {
        records[16 + r * 4096 + r % 512] = 0x01;  // one set bit per record
    }
    std::vector<Case> cases = {
        {"8 bytes", std::vector<uint8_t>(8, 0x5A), iterations},
        {"409616 no zeros", std::vector<uint8_t>(vexa::ipc::kMaxBlockSize, 0x5A),
         std::max(10, iterations / 60)},
        {"409616 records", records, std::max(10, iterations / 20)},
    };
    std::printf("%-16s %9s %9s %9s %9s %9s %9s %8s %8s\n", "block", "host p50", "host p99", "frame",
                "seq p50", "stream", "str p50", "/seq", "/stream");
    for (const Case& c : cases) {
        vexa::ipc::FrameHeader h;
        const size_t frame =
            vexa::ipc::OutgoingFrame(h, c.block.data(), static_cast<uint32_t>(c.block.size()))
                .bytes();
        const size_t oldFrame = sizeof h + c.block.size();
        // Rounds of the floors and of the hosted echo, interleaved, so that a change
        // of the machine's load meets them all alike.
        constexpr int kRounds = 5;
        const int perRound = std::max(10, c.iterations / kRounds);
        std::vector<Stats> seqRuns, streamRuns, hostedRuns;
        for (int round = 0; round < kRounds; ++round) {
            seqRuns.push_back(
                vexa::bench::processFloor(perRound, frame, frame, SocketKind::SeqPacket));
            streamRuns.push_back(
                vexa::bench::processFloor(perRound, oldFrame, oldFrame, SocketKind::Stream));
            auto h = hosted(**file, c.block, perRound);
            if (!h) {
                (void)(*host)->stop();
                return 1;
            }
            hostedRuns.push_back(*h);
        }
        const Stats seq = vexa::bench::rounds(seqRuns);
        const Stats stream = vexa::bench::rounds(streamRuns);
        const std::optional<Stats> s = vexa::bench::rounds(hostedRuns);
        std::printf("%-16s %7.1fus %7.1fus %9zu %7.1fus %9zu %7.1fus %8.2f %8.2f\n", c.name, s->p50,
                    s->p99, frame, seq.p50, oldFrame, stream.p50, s->p50 / seq.p50,
                    s->p50 / stream.p50);
        vexa::bench::printResult(std::string("echo ") + c.name + " p50 / seqpacket floor", "-",
                                 "%.2fx (%.1f / %.1f us)", s->p50 / seq.p50, s->p50, seq.p50);
    }
    (void)(*file)->close();
    return (*host)->stop() == 0 ? 0 : 1;
}
