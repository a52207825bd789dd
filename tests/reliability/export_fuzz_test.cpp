// Export fuzzer: the 31 exports called with random and edge arguments by a 64-bit
// and a 32-bit process at once (the 32-bit one under qemu-i386, where the 32-bit
// build exists), against a real vexa-devhost with a simulated board. Passes when no
// process crashes, every result is one the export may answer for its arguments
// (export_fuzz_client.cpp checks), failed calls leave their outputs alone, and the
// host still serves a well-behaved client afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "tests/reliability/host_figures.h"
#include "tests/reliability/suite.h"
#include "tests/support/host_fixture.h"

namespace vexa::reliability {
namespace {

struct Variant {
    const char* name;
    bool bits32;
    long shortCalls;
    long longCalls;
    const char* mode;  // "" or "slow": also the calls that keep the bus processor busy
};

// The 32-bit process runs under an emulator: fewer calls in the same time.
const Variant kVariants[] = {
    {"64-bit", false, 600, 50000, ""},
    {"32-bit", true, 300, 15000, ""},
    {"64-bit-slow", false, 0, 1000, "slow"},
};

std::vector<std::string> commandOf(const Variant& v, const std::string& root, std::uint64_t seed) {
    std::vector<std::string> command = {"/usr/bin/env", "VEXA_ROOT=" + root};
    if (v.bits32) {
#ifdef VEXA_TEST_FUZZ32
        command.insert(command.end(), {VEXA_TEST_QEMU_I386, "-L", "/", VEXA_TEST_FUZZ32});
#endif
    } else {
        command.push_back(test::testProgramPath("reliability_export_fuzz_client"));
    }
    command.insert(command.end(), {"QOR000", std::to_string(seed),
                                   std::to_string(pick(v.shortCalls, v.longCalls))});
    if (*v.mode != '\0') {
        command.push_back(v.mode);
    }
    return command;
}

TEST(ExportFuzz, EveryExportAnswersItsCodes) {
    Figures figures("export-fuzz");
    test::TempRoot root;
    auto started = test::HostProcess::start(root.path(), {"--board", "sim"});
    ASSERT_TRUE(started.ok()) << started.error();
    auto host = std::move(started).value();

    struct Running {
        const Variant* variant;
        std::unique_ptr<test::ChildProcess> child;
    };
    std::vector<Running> running;
    std::string detail;
    for (std::size_t i = 0; i < std::size(kVariants); ++i) {
        const Variant& v = kVariants[i];
        if (pick(v.shortCalls, v.longCalls) == 0) {
            continue;
        }
#ifndef VEXA_TEST_FUZZ32
        if (v.bits32) {
            detail += std::string(detail.empty() ? "" : ",") + v.name + "=skipped(no-32-bit-build)";
            continue;
        }
#endif
        const std::uint64_t seed = reliability::seed() + i;
        const auto command = commandOf(v, root.path(), seed);
        auto child = test::spawnProgram(command[0], {command.begin() + 1, command.end()});
        ASSERT_TRUE(child.ok()) << child.error();
        running.push_back({&v, std::move(child).value()});
    }
    for (Running& r : running) {
        const std::string out = r.child->readAll();
        const int status = r.child->wait(std::chrono::minutes(30));
        EXPECT_EQ(status, 0) << r.variant->name << " (seed " << reliability::seed()
                             << " + its index):\n"
                             << out;
        const auto done = out.rfind("done calls=");
        ASSERT_NE(done, std::string::npos) << r.variant->name << ":\n" << out;
        std::string line = out.substr(done + 5);
        line = line.substr(0, line.find('\n'));
        const long calls = std::stol(line.substr(line.find('=') + 1));
        figures.count(static_cast<std::uint64_t>(calls));
        std::printf("%s: %s\n", r.variant->name, line.c_str());
        const auto codes = line.find("codes=");
        const std::string distinct =
            std::to_string(std::count(line.begin() + static_cast<long>(codes), line.end(), ':'));
        detail += std::string(detail.empty() ? "" : ",") + r.variant->name +
                  "-calls=" + std::to_string(calls) + "," + r.variant->name + "-codes=" + distinct;
    }

    // The host lives and serves a new, well-behaved process (the input image: the
    // fuzzers may have moved any slave to another ID).
    const auto devices = host->ctl({"devices"});
    EXPECT_EQ(devices.status, 0);
    const auto read = test::runProgram(
        "/usr/bin/env", {"VEXA_ROOT=" + root.path(), test::binDir() + "/qor", "raw", "QOR000"});
    EXPECT_EQ(read.status, 0) << read.out;
    EXPECT_TRUE(eventually([&] { return openHandles(*host) == 0; }));
    EXPECT_EQ(host->stop(), 0) << host->stderrText();
    figures.detail(detail);
}

}  // namespace
}  // namespace vexa::reliability
