// The data exchange exports across real processes: vexa-devhost serves a simulated
// board on a private copy of the system root; qor and scripted clients are separate
// processes using the built library; the simulator's inputs and outputs are set and
// read through the host's control commands.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "system_fixture.h"

namespace vexa::dll {
namespace {

namespace fs = std::filesystem;
using testing::Child;
using testing::ChildOptions;
using testing::RunResult;

const std::string kSlaveIdText = "Slave ID is not valid was specified";
const std::string kUntouched = "5a5a5a5a5a5a5a5a";

class DataSystem : public testing::SystemFixture {
protected:
    // vexa-devhost with one simulated board: the built-in demo bus, or `busFile`.
    void start(const std::string& busFile = {}) {
        for (const char* file : {"registry.db", "registry.db-wal", "registry.db-shm"}) {
            fs::remove(root_ / file);
        }
        startHost(busFile.empty() ? "sim" : "sim:" + busFile);
    }
    std::string sim(const std::vector<std::string>& words) const {
        std::vector<std::string> all = {"sim", "QOR000"};
        all.insert(all.end(), words.begin(), words.end());
        const test::ProgramResult r = host_->ctl(all);
        EXPECT_EQ(r.status, 0) << r.out;
        return r.out;
    }
    // What the simulated slave is driven with, as the bus carried it.
    std::string slaveOutput(const std::string& id) const { return sim({"get-output", id}); }
};

// The demo bus: output slaves 0x000 (8 points) and 0x008 (4) share image word 0;
// 0x040 has 64 points; input slaves 0x200 (4 points) and 0x205 (32, words 0-2).
TEST_F(DataSystem, QorCommandsMeetTheSimulatedBus) {
    start();
    RunResult r = qor({"write", "QOR000", "8=a"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(eventually("0xa\n", [&] { return slaveOutput("0x008"); }), "0xa\n");
    r = qor({"write", "QOR000", "0x000=5", "40=123456789ABCDEF0"});  // multi-slave
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(eventually("0x123456789abcdef0\n", [&] { return slaveOutput("0x040"); }),
              "0x123456789abcdef0\n");
    EXPECT_EQ(slaveOutput("0x008"), "0xa\n");  // its neighbour in word 0 kept

    sim({"set-input", "0x205", "0x12345678"});
    EXPECT_EQ(eventually("0x205 0x12345678\n",
                         [&] {
                             return qor({"read", "QOR000", "205"}).out;
                         }),
              "0x205 0x12345678\n");
    EXPECT_EQ(qor({"read", "QOR000", "0x205", "200"}).out, "0x205 0x12345678\n0x200 0x0\n");
    EXPECT_EQ(qor({"echo", "QOR000", "8", "0", "40"}).out,
              "0x008 0xa\n0x000 0x5\n0x040 0x123456789abcdef0\n");
    EXPECT_EQ(qor({"raw", "QOR000", "--echo"}).out,
              "0a05 0000 0000 0000 def0 9abc 5678 1234 0000 0000 0000 0000 0000 0000 0000 0000\n");
    // Input points 5-36: word 0 bits 5-15, word 1, word 2 bits 0-4.
    EXPECT_EQ(qor({"raw", "QOR000"}).out,
              "cf00 468a 0002 0000 0000 0000 0000 0000 0000 0000 0000 0000 0000 0000 0000 0000\n");
    r = qor({"model", "QOR000"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Q4M6-R03\n");

    // Failures: the call, its code and text; nothing on standard output.
    r = qor({"write", "QOR000", "205=1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "QorWriteData : 20100 : " + kSlaveIdText + "\n");
    r = qor({"read", "QOR000", "205", "8"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "QorReadMultiData : 20100 : " + kSlaveIdText + "\n");
    r = qor({"echo", "QOR009", "8"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("QorInit : 10000 : ", 0), 0u) << r.err;
    for (const auto& bad : std::vector<std::vector<std::string>>{{"read", "QOR000"},
                                                                 {"read", "QOR000", "zz"},
                                                                 {"echo", "QOR000", "10000"},
                                                                 {"write", "QOR000", "8"},
                                                                 {"write", "QOR000", "8=x"},
                                                                 {"raw", "QOR000", "--x"},
                                                                 {"model"}}) {
        EXPECT_EQ(qor(bad).status, 2) << bad[0];
    }
}

TEST_F(DataSystem, EdgeCasesOfTheDataExports) {
    start();
    auto app = client();
    sim({"set-input", "0x200", "0x9"});
    // Only the low 16 bits of the slave ID parameter count.
    EXPECT_EQ(eventually("0 9", [&] { return app->call("read 10200"); }), "0 9");

    // Slaves without the points an operation needs: the driver's 20100, outputs untouched.
    EXPECT_EQ(app->call("write 205 1"), "20100");
    EXPECT_EQ(app->call("read 8"), "20100 " + kUntouched);
    EXPECT_EQ(app->call("echo 205"), "20100 " + kUntouched);
    EXPECT_EQ(app->call("read 1ff"), "20100 " + kUntouched);  // not a slave ID

    // Echo back gives what was written, within the slave's points.
    EXPECT_EQ(app->call("write 8 1f"), "0");
    EXPECT_EQ(app->call("echo 8"), "0 f");

    // 127 entries go in one request; 128 and 0 are refused by the library.
    std::string expected = "0";
    for (int i = 0; i < 127; ++i) {
        expected += i % 2 == 0 ? " 9" : " 0";
    }
    EXPECT_EQ(app->call("mread 127 200 228"), expected);
    std::string untouched128 = "20216";
    for (int i = 0; i < 128; ++i) {
        untouched128 += " " + kUntouched;
    }
    EXPECT_EQ(app->call("mread 128 200"), untouched128);
    EXPECT_EQ(app->call("mecho 0 8"), "20216 " + kUntouched);
    // A failing list leaves every value untouched, also those before the failing entry.
    EXPECT_EQ(app->call("mread 3 200 8 228"),
              "20100 " + kUntouched + " " + kUntouched + " " + kUntouched);

    EXPECT_EQ(app->call("mwrite 0=ff 8=3 83=2"), "0");
    EXPECT_EQ(app->call("mecho 3 0 8 83"), "0 ff 3 2");
    EXPECT_EQ(app->call("rawecho"),
              "0 03ff 0000 0000 0000 0000 0000 0000 0000 0010 0000 0000 0000 0000 0000 0000 0000");
    EXPECT_EQ(app->call("raw"),
              "0 0009 0000 0000 0000 0000 0000 0000 0000 0000 0000 0000 0000 0000 0000 0000 0000");

    // After the board is closed, nothing reaches it.
    EXPECT_EQ(app->call("exit 0"), "0");
    EXPECT_EQ(app->call("read 200"), "10001 " + kUntouched);
    EXPECT_EQ(app->finish(), 0);
}

// Seven output slaves side by side in image words 0 and 1 (0x00E spans both).
constexpr const char* kSharedWordsBus = R"({
  "settings": [0, 0, 0, 0, 0],
  "slaves": [
    {"id": "0x000", "kind": "output", "points": 3, "model": "0x0400"},
    {"id": "0x003", "kind": "output", "points": 5, "model": "0x0400"},
    {"id": "0x008", "kind": "output", "points": 6, "model": "0x0400"},
    {"id": "0x00E", "kind": "output", "points": 4, "model": "0x0400"},
    {"id": "0x012", "kind": "output", "points": 5, "model": "0x0400"},
    {"id": "0x017", "kind": "output", "points": 3, "model": "0x0400"},
    {"id": "0x01A", "kind": "output", "points": 6, "model": "0x0400"},
    {"id": "0x210", "kind": "input", "points": 8, "model": "0x0100"}
  ]
})";

// Processes writing different slaves of one image word at once: each reads back
// exactly its own value every time, and no neighbour's bit is lost.
TEST_F(DataSystem, ProcessesWritingNeighboursInOneWordKeepEachOthersBits) {
    const fs::path bus = fs::path(tempRoot_.path()) / "shared_words.json";
    std::ofstream(bus) << kSharedWordsBus;
    start(bus.string());
    struct Slave {
        const char* id;
        int points;
    } slaves[] = {{"0", 3}, {"3", 5}, {"8", 6}, {"e", 4}, {"12", 5}, {"17", 3}, {"1a", 6}};
    constexpr int kRounds = 300;

    std::vector<std::unique_ptr<Child>> writers;
    for (std::size_t i = 0; i < std::size(slaves); ++i) {
        writers.push_back(client());
    }
    for (std::size_t i = 0; i < writers.size(); ++i) {
        writers[i]->send("churn " + std::string(slaves[i].id) + " " +
                         std::to_string(slaves[i].points) + " " + std::to_string(kRounds));
    }
    std::vector<std::string> last;
    std::vector<std::string> echoArgs = {"echo", "QOR000"};
    std::string expectedEcho;
    for (std::size_t i = 0; i < writers.size(); ++i) {
        const std::string answer = writers[i]->readLine();
        ASSERT_EQ(answer.rfind("ok ", 0), 0u) << slaves[i].id << ": " << answer;
        last.push_back(answer.substr(3));
        echoArgs.push_back(slaves[i].id);
        char line[32];
        std::snprintf(line, sizeof line, "0x%03lx 0x%s\n", std::stoul(slaves[i].id, nullptr, 16),
                      last.back().c_str());
        expectedEcho += line;
    }
    for (auto& w : writers) {
        EXPECT_EQ(w->finish(), 0);
    }
    // Every slave holds its writer's last value, in the driver and on the bus.
    EXPECT_EQ(qor(echoArgs).out, expectedEcho);
    for (std::size_t i = 0; i < writers.size(); ++i) {
        const std::string want = "0x" + last[i] + "\n";
        EXPECT_EQ(eventually(want, [&] { return slaveOutput(std::string("0x") + slaves[i].id); }),
                  want)
            << slaves[i].id;
    }
}

}  // namespace
}  // namespace vexa::dll
