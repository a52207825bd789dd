// Maintenance and power across real processes: vexa-devhost serves a simulated board on
// a private copy of the system root; qor and scripted clients are separate processes.
// The settings, watchdog, reset and firmware commands meet the simulator; a sleep and
// wake with processes holding the board (a registered one, one with a pending wait,
// one with data requests in flight) clears the outputs on the way down and leaves the
// device answering 7 until a process registers anew or resets the device.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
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

const std::string kResumedText =
    "Execute QorResetDevice function because the device has recovered from standby mode.";
const std::string kUntouched = "5a5a5a5a5a5a5a5a";

// An Intel HEX record with its checksum.
std::string hexRecord(int type, int address, const std::vector<int>& data) {
    std::vector<int> bytes = {static_cast<int>(data.size()), address >> 8, address & 0xFF, type};
    bytes.insert(bytes.end(), data.begin(), data.end());
    int sum = 0;
    std::string text = ":";
    char hex[3];
    for (int b : bytes) {
        sum += b;
        std::snprintf(hex, sizeof hex, "%02X", b);
        text += hex;
    }
    std::snprintf(hex, sizeof hex, "%02X", (-sum) & 0xFF);
    return text + hex;
}

class MaintenanceSystem : public testing::SystemFixture {
protected:
    void SetUp() override { startHost(); }
    // A process that keeps a wait pending on the board, as a notification thread does.
    std::unique_ptr<Child> waitingClient() const {
        return SystemFixture::waitingClient(devicePath());
    }
    std::string ctl(const std::vector<std::string>& words) const {
        const test::ProgramResult r = host_->ctl(words);
        EXPECT_EQ(r.status, 0) << r.out;
        return r.out;
    }
    std::string slaveOutput(const std::string& id) const {
        return ctl({"sim", "QOR000", "get-output", id});
    }
    fs::path writeFile(const std::string& name, const std::string& text) const {
        const fs::path path = root_ / name;
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
};

TEST_F(MaintenanceSystem, SettingsWatchdogAndResetsThroughQor) {
    RunResult r = qor({"settings", "QOR000"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "transmission points    3  256 input and 256 output points\n"
              "start-up mode          0  start-up operating mode 0\n"
              "data check             0  every point double-checked bit by bit\n"
              "error recovery         0  off: slave errors stay until they are reset\n"
              "watchdog output        0  outputs cleared to 0 when the watchdog expires\n");

    r = qor({"settings", "QOR000", "2", "0", "16", "0", "1"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("settings stored"), std::string::npos) << r.out;
    EXPECT_EQ(qor({"cpu-reset", "QOR000"}).out, "bus processor reset\n");
    r = qor({"settings", "QOR000"});
    EXPECT_NE(r.out.find("transmission points    2  128 input and 128 output points\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("data check            16  every point double-checked word by word\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("watchdog output        1  outputs kept when the watchdog expires\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(ctl({"sim", "QOR000", "dump"}).find("active 2 0 16 0 1"), std::string::npos);

    // The driver's range checks, in order; nothing is stored.
    {
        auto app = client();
        EXPECT_EQ(app->call("setinit 3 2 17 0 0"), "25001");
        EXPECT_EQ(app->call("setinit 3 1 17 2 0"), "25002");
        EXPECT_EQ(app->call("getinit"), "0 2 0 16 0 1");
        EXPECT_EQ(app->finish(), 0);
    }
    // qor refuses a value outside a setting's range before the library keeps its low
    // 16 bits (65539 would store 3); nothing is stored.
    const struct {
        std::vector<std::string> values;
        std::string message;
    } outOfRange[] = {
        {{"65539", "0", "0", "0", "0"},
         "qor: settings: POINTS is 0-3 (0: 32, 1: 64, 2: 128, 3: 256 points), not 65539\n"},
        {{"-1", "0", "0", "0", "0"}, "POINTS is 0-3"},
        {{"4", "0", "0", "0", "0"}, "POINTS is 0-3"},
        {{"3", "65536", "0", "0", "0"}, "STARTUP is 0-1"},
        {{"3", "0", "17", "0", "0"}, "CHECK is 0-16"},
        {{"3", "0", "65552", "0", "0"}, "CHECK is 0-16"},
        {{"3", "0", "0", "2", "0"}, "RECOVERY is 0-1"},
        {{"3", "0", "0", "0", "4294967297"}, "WDT is 0-1"},
        {{"3", "0", "0", "0", "x"}, "WDT is 0-1"},
    };
    for (const auto& c : outOfRange) {
        std::vector<std::string> args = {"settings", "QOR000"};
        args.insert(args.end(), c.values.begin(), c.values.end());
        r = qor(args);
        EXPECT_EQ(r.status, 2) << c.message;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    EXPECT_NE(qor({"settings", "QOR000"}).out.find("transmission points    2"), std::string::npos);
    EXPECT_NE(ctl({"sim", "QOR000", "dump"}).find("settings stored 2 0 16 0 1"), std::string::npos);

    EXPECT_EQ(qor({"wdt", "QOR000", "on", "60000"}).out, "watchdog on, 60000 ms\n");
    EXPECT_NE(ctl({"sim", "QOR000", "dump"}).find("watchdog on time 60000 ms"), std::string::npos);
    EXPECT_EQ(qor({"wdt", "QOR000", "off"}).out, "watchdog off\n");
    EXPECT_NE(ctl({"sim", "QOR000", "dump"}).find("watchdog off"), std::string::npos);

    EXPECT_EQ(qor({"reset-device", "QOR000"}).out, "device reset\n");

    for (const auto& bad :
         std::vector<std::vector<std::string>>{{"settings"},
                                               {"settings", "QOR000", "1", "2"},
                                               {"settings", "QOR000", "1", "0", "x", "0", "0"},
                                               {"wdt", "QOR000", "on"},
                                               {"wdt", "QOR000", "on", "0"},
                                               {"wdt", "QOR000", "on", "65536"},
                                               {"wdt", "QOR000", "maybe"},
                                               {"cpu-reset"},
                                               {"reset-device", "QOR000", "x"},
                                               {"firmware", "QOR000"},
                                               {"firmware", "QOR000", "f.hex", "--mode", "2"},
                                               {"firmware-version"}}) {
        EXPECT_EQ(qor(bad).status, 2) << bad[0] << " " << bad.size();
    }
}

TEST_F(MaintenanceSystem, FirmwareUpdateShowsProgressAndTheNewVersion) {
    EXPECT_EQ(qor({"firmware-version", "QOR000"}).out, "0x0110\n");
    std::vector<std::string> records;
    for (int a = 0; a < 0x30; a += 16) {
        std::vector<int> data;
        for (int k = 0; k < 16; ++k) {
            data.push_back((a + k) & 0xFF);
        }
        records.push_back(hexRecord(0, a, data));
    }
    records.push_back(hexRecord(0, 0xF0, {0x21, 0x01}));  // version 0x0121
    records.push_back(hexRecord(1, 0, {}));
    std::string text;
    for (const std::string& line : records) {
        text += line + "\r\n";  // CR LF line ends, as such files often have
    }
    const fs::path good = writeFile("good.hex", text + "\n");

    RunResult r = qor({"firmware", "QOR000", good.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("writing 5 lines"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  0%  0/5 lines  estimating the time left\n"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("left\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("[##############################] 100%  5/5 lines  done\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("bus processor reset; firmware version 0x0121\n"), std::string::npos)
        << r.out;
    EXPECT_EQ(qor({"firmware-version", "QOR000"}).out, "0x0121\n");

    // A refused line is named, nothing after it is sent, and the processor comes back
    // with the firmware it had.
    records[3] = records[3].substr(0, records[3].size() - 2) + "00";  // bad checksum
    text.clear();
    for (const std::string& line : records) {
        text += line + "\n";
    }
    const fs::path bad = writeFile("bad.hex", text);
    r = qor({"firmware", "QOR000", bad.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("line 4 of " + bad.string() + " was refused"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("QorFirmWrite : 25006 : Invalid firmware data\n"), std::string::npos)
        << r.err;
    EXPECT_NE(r.out.find("firmware version 0x0121 (unchanged)"), std::string::npos) << r.out;
    EXPECT_EQ(qor({"firmware-version", "QOR000"}).out, "0x0121\n");
    // The board runs its bus again.
    EXPECT_NE(ctl({"sim", "QOR000", "dump"}).find("cpu running"), std::string::npos);

    // A refused line is shown with its control bytes escaped.
    const fs::path steering = writeFile("steering.hex", ":00000001FF\x1b[2J\x07\\\r\tz\x9b\n");
    r = qor({"firmware", "QOR000", steering.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("  :00000001FF\\x1B[2J\\x07\\\\\\r\\tz\\x9B\n"), std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find_first_of("\x1b\x07\x9b\r"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("firmware version 0x0121 (unchanged)"), std::string::npos) << r.out;

    const fs::path longLine = writeFile("long.hex", std::string(1023, 'A') + "\n");
    r = qor({"firmware", "QOR000", longLine.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("line 1 is longer than 1022 characters"), std::string::npos) << r.err;
    r = qor({"firmware", "QOR000", (root_ / "missing.hex").string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot read"), std::string::npos) << r.err;
}

// An update interrupted by Ctrl-C or SIGTERM finishes the line in flight, resets the
// bus processor (the board leaves update mode with the firmware it had) and ends with
// 128 + the signal. One killed outright leaves the board in update mode (the slave
// list answers 20500) until `qor cpu-reset`, as the README says.
TEST_F(MaintenanceSystem, InterruptedFirmwareUpdateLeavesUpdateMode) {
    std::string text;
    for (int a = 0; a < 60 * 16; a += 16) {
        text += hexRecord(0, a, std::vector<int>(16, a & 0xFF)) + "\n";
    }
    const fs::path file = writeFile("long.hex", text);
    const struct {
        int signal;
        int status;
    } cases[] = {{SIGINT, 130}, {SIGTERM, 143}, {SIGKILL, 128 + SIGKILL}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.signal);
        Child update({std::string(VEXA_TEST_BIN_DIR) + "/qor", "firmware", "QOR000", file.string()},
                     options());
        ASSERT_TRUE(update.started());
        EXPECT_EQ(update.readLine(),
                  "writing 60 lines of " + file.string() + " (firmware version now 0x0110)");
        update.signal(c.signal);
        std::string out, err;
        EXPECT_EQ(update.finish(&out, &err), c.status) << out << err;
        RunResult slaves = qor({"slaves", "QOR000"});
        if (c.signal == SIGKILL) {
            EXPECT_NE(ctl({"sim", "QOR000", "dump"}).find("cpu firmware update"),
                      std::string::npos);
            EXPECT_EQ(slaves.status, 1);
            EXPECT_NE(slaves.err.find(" : 20500 : "), std::string::npos) << slaves.err;
            EXPECT_EQ(qor({"cpu-reset", "QOR000"}).out, "bus processor reset\n");
            slaves = qor({"slaves", "QOR000"});
        } else {
            EXPECT_NE(err.find("qor firmware: stopping after the line in flight"),
                      std::string::npos)
                << err;
            EXPECT_NE(err.find("qor firmware: interrupted after "), std::string::npos) << err;
            EXPECT_NE(out.find("bus processor reset; firmware version 0x0110 (unchanged)\n"),
                      std::string::npos)
                << out;
        }
        EXPECT_NE(ctl({"sim", "QOR000", "dump"}).find("cpu running"), std::string::npos);
        EXPECT_EQ(slaves.status, 0) << slaves.err;
    }
}

// Sleep and wake while a registered process holds the board, another keeps a wait
// pending and a third has data requests in flight.
TEST_F(MaintenanceSystem, SleepAndWakeWithProcessesHoldingTheBoard) {
    auto registered = client();
    auto waiting = waitingClient();
    auto busy = client();
    EXPECT_EQ(registered->call("write 8 a"), "0");
    EXPECT_EQ(eventually("0xa\n", [&] { return slaveOutput("0x008"); }), "0xa\n");

    busy->send("churn 40 64 400");  // writes of slave 0x040 go on during the sleep
    EXPECT_NE(ctl({"power", "sleep"}).find("board 0 sleep"), std::string::npos);
    // The churn's requests all came back (the power-down hook may clear a value between
    // its write and echo, so its verdict is not asked).
    const std::string churned = busy->readLine();
    EXPECT_NE(churned, "<timeout>");
    EXPECT_NE(churned, "<eof>");
    EXPECT_EQ(busy->call("write 40 0"), "0");
    // On the way down every output went to 0.
    EXPECT_EQ(eventually("0x0\n", [&] { return slaveOutput("0x008"); }), "0x0\n");
    EXPECT_EQ(waiting->call("done"), "no");  // waits stay pending

    EXPECT_NE(ctl({"power", "wake"}).find("board 0 wake"), std::string::npos);
    EXPECT_EQ(waiting->call("done"), "no");
    // Every request that checks the device state answers 7, outputs untouched.
    EXPECT_EQ(registered->call("read 205"), "7 " + kUntouched);
    EXPECT_EQ(registered->call("getinit"), "7 23130 23130 23130 23130 23130");
    EXPECT_EQ(busy->call("write 8 1"), "7");
    RunResult r = qor({"error-text", "7"});
    EXPECT_EQ(r.out, kResumedText + "\n");
    // A registered process takes the device back with QorResetDevice.
    EXPECT_EQ(registered->call("reset-device"), "0");
    EXPECT_EQ(registered->call("read 200"), "0 0");
    EXPECT_EQ(busy->call("write 8 1"), "0");

    // Again; this time a process that registers anew clears it.
    ctl({"power", "sleep"});
    ctl({"power", "wake"});
    EXPECT_EQ(registered->call("read 200"), "7 " + kUntouched);
    auto fresh = client();  // its QorInit
    EXPECT_EQ(registered->call("read 200"), "0 0");
    EXPECT_EQ(fresh->call("getinit"), "0 3 0 0 0 0");

    // The pending wait lived through both and ends with its process's exit.
    EXPECT_EQ(waiting->call("exit"), "0");
    EXPECT_EQ(waiting->call("result"), "0 0 0");
    for (auto* c : {registered.get(), busy.get(), fresh.get(), waiting.get()}) {
        EXPECT_EQ(c->finish(), 0);
    }
}

}  // namespace
}  // namespace vexa::dll
