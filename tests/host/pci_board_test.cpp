// The `pci` board kind: finding boards by their PCI identity, what the host says when
// a device, its binding or its files are missing, and a device that leaves the bus
// and comes back, against folders shaped like the machine's sysfs (made here, or
// served by tests/support/pci_standin).
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "devhost/boards.h"
#include "devhost/pci_sysfs.h"
#include "hw/qornet_registers.h"
#include "platform/kernel/deferred_work.h"
#include "platform/kernel/interrupt.h"
#include "tests/support/host_fixture.h"

namespace vexa::host {
namespace {

namespace fs = std::filesystem;

// A folder standing for `/`, with device folders written by the test.
class FakeMachine {
public:
    FakeMachine() {
        char tmpl[] = "/tmp/vexa-pci-XXXXXX";
        const char* made = ::mkdtemp(tmpl);
        root_ = made != nullptr ? made : "";
        fs::create_directories(root_ + "/sys/bus/pci/devices");
    }
    ~FakeMachine() {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    const std::string& root() const { return root_; }

    struct Device {
        uint16_t vendor = 0x1F5A;
        uint16_t device = 0x0460;
        size_t configBytes = 256;  // what the config file gives
        bool resource = true;
        int uio = -1;  // uio/uioN/ folder (and no node in dev/)
    };
    void add(const std::string& address, const Device& d) const {
        const std::string dir = root_ + "/sys/bus/pci/devices/" + address;
        fs::create_directories(dir);
        auto hex = [](unsigned v) {
            char text[16];
            std::snprintf(text, sizeof text, "0x%04x\n", v);
            return std::string(text);
        };
        std::ofstream(dir + "/vendor") << hex(d.vendor);
        std::ofstream(dir + "/device") << hex(d.device);
        std::string config(d.configBytes, '\0');
        config[0] = static_cast<char>(d.vendor & 0xFF);
        config[1] = static_cast<char>(d.vendor >> 8);
        config[2] = static_cast<char>(d.device & 0xFF);
        config[3] = static_cast<char>(d.device >> 8);
        std::ofstream(dir + "/config", std::ios::binary) << config;
        if (d.resource) {
            std::ofstream(dir + "/resource0") << std::string(32, '\0');
        }
        if (d.uio >= 0) {
            fs::create_directories(dir + "/uio/uio" + std::to_string(d.uio));
        }
    }

private:
    std::string root_;
};

TEST(PciAddress, KernelSpellingOrAnError) {
    struct Case {
        const char* text;
        const char* address;  // null: refused
    };
    const Case cases[] = {
        {"0000:03:00.0", "0000:03:00.0"},
        {"03:00.0", "0000:03:00.0"},
        {"0001:0A:1F.7", "0001:0a:1f.7"},
        {"0000:03:20.0", nullptr},
        {"0000:03:00.8", nullptr},
        {"0000:03:00", nullptr},
        {"zz", nullptr},
        {"0000:3:00.0", nullptr},
    };
    for (const Case& c : cases) {
        auto a = normalizePciAddress(c.text);
        if (c.address != nullptr) {
            ASSERT_TRUE(a.ok()) << c.text << ": " << a.error();
            EXPECT_EQ(*a, c.address) << c.text;
        } else {
            ASSERT_FALSE(a.ok()) << c.text;
            EXPECT_NE(a.error().find(c.text), std::string::npos) << a.error();
        }
    }
}

// `--board pci` stands for every board of the identity, in bus order, other devices
// left out; `pci:ADDRESS` for that one, in the kernel's spelling.
TEST(PciEnumeration, EveryBoardInBusOrder) {
    FakeMachine machine;
    machine.add("0000:03:00.0", {});
    machine.add("0000:00:1f.0", {.vendor = 0x8086, .device = 0x1234});
    machine.add("0001:00:00.0", {});
    machine.add("0000:01:00.0", {});
    ASSERT_EQ(::setenv("VEXA_PCI_ROOT", machine.root().c_str(), 1), 0);

    auto choice = parseBoardChoice("pci");
    ASSERT_TRUE(choice.ok()) << choice.error();
    auto boards = expandBoardChoice(*choice);
    ASSERT_TRUE(boards.ok()) << boards.error();
    std::vector<std::string> texts;
    for (const BoardChoice& b : *boards) {
        texts.push_back(b.text);
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"pci:0000:01:00.0", "pci:0000:03:00.0",
                                               "pci:0001:00:00.0"}));

    choice = parseBoardChoice("pci:03:00.0");
    ASSERT_TRUE(choice.ok()) << choice.error();
    boards = expandBoardChoice(*choice);
    ASSERT_TRUE(boards.ok()) << boards.error();
    ASSERT_EQ(boards->size(), 1u);
    EXPECT_EQ((*boards)[0].text, "pci:0000:03:00.0");
    EXPECT_EQ((*boards)[0].argument, "0000:03:00.0");
    ::unsetenv("VEXA_PCI_ROOT");
}

// Every refusal is one line naming the device or file and what to do; a device that
// is not there (or is not the board) is a bad command line (status 2), a board that
// cannot be reached a host that cannot start (status 1).
TEST(PciRefusals, OneLineNamingTheFileAndWhatToDo) {
    struct Case {
        const char* name;
        const char* board;
        FakeMachine::Device device;
        bool addDevice;
        int status;
        std::vector<std::string> says;
    };
    const Case cases[] = {
        {"no board at all",
         "pci",
         {},
         false,
         2,
         {"no MorvaneQORNET board (PCI 1f5a:0460) in ", "/sys/bus/pci/devices"}},
        {"no such address",
         "pci:0000:07:00.0",
         {},
         false,
         2,
         {"no PCI device 0000:07:00.0 in ", "lspci -D -d 1f5a:0460"}},
        {"another device",
         "pci:0000:07:00.0",
         {.vendor = 0x8086, .device = 0x1234},
         true,
         2,
         {"0000:07:00.0 is 8086:1234, not the MorvaneQORNET board"}},
        {"configuration cut short",
         "pci:0000:07:00.0",
         {.configBytes = 64, .uio = 0},
         true,
         1,
         {"/sys/bus/pci/devices/0000:07:00.0/config gives 64 bytes", "CAP_SYS_ADMIN"}},
        {"not bound to uio_pci_generic",
         "pci:0000:07:00.0",
         {},
         true,
         1,
         {"/sys/bus/pci/devices/0000:07:00.0/uio: 0000:07:00.0 is bound to no driver",
          "echo 1f5a 0460 > /sys/bus/pci/drivers/uio_pci_generic/new_id"}},
        {"no UIO node",
         "pci:0000:07:00.0",
         {.uio = 3},
         true,
         1,
         {"cannot open ", "/dev/uio3: No such file or directory"}},
        {"no resource file",
         "pci:0000:07:00.0",
         {.resource = false, .uio = 0},
         true,
         1,
         {"cannot open ", "/0000:07:00.0/resource0: No such file or directory"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeMachine machine;
        if (c.addDevice) {
            machine.add("0000:07:00.0", c.device);
        }
        test::TempRoot root;
        const std::string log = root.path() + "/stderr.log";
        const test::ProgramResult r =
            test::runProgram(test::devhostPath(), {"--root", root.path(), "--board", c.board}, log,
                             {"VEXA_PCI_ROOT=" + machine.root()});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, "");  // never "ready"
        std::ifstream in(log);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The lines of the refusal (a host that got as far as the driver logs its steps
        // before it).
        const std::string last = text.substr(text.rfind('\n', text.size() - 2) + 1);
        if (c.status == 2) {
            EXPECT_EQ(text, last) << "more than one line";
        }
        for (const std::string& part : c.says) {
            EXPECT_NE(last.find(part), std::string::npos) << "'" << part << "' in: " << text;
        }
    }
}

// The backend in this process on a stand-in device, with the kernel's manual
// delivery: the test runs every service round itself.
class PciInterrupt : public ::testing::Test {
protected:
    static constexpr uint32_t kVector = 200;
    static constexpr const char* kAddress = "0000:01:00.0";

    void SetUp() override {
        // The stand-in starts before this process has a thread of its own.
        auto standIn =
            test::spawnProgram(test::testProgramPath("pci_standin"),
                               {"--root", machine_.root(), "--address", kAddress, "--uio", "0"},
                               machine_.root() + "/standin-stderr.log");
        ASSERT_TRUE(standIn.ok()) << standIn.error();
        standIn_ = std::move(*standIn);
        auto ready = standIn_->readLine();
        ASSERT_TRUE(ready.ok() && *ready == "ready") << (ready ? *ready : ready.error());
        ASSERT_EQ(::setenv("VEXA_PCI_ROOT", machine_.root().c_str(), 1), 0);
        kernel::setDeliveryMode(kernel::DeliveryMode::Manual);
    }
    void TearDown() override {
        kernel::setDeliveryMode(kernel::DeliveryMode::Threaded);
        ::unsetenv("VEXA_PCI_ROOT");
        if (standIn_) {
            standIn_->kill(SIGTERM);
            EXPECT_EQ(standIn_->wait(), 0);
        }
    }
    std::string standIn(const std::vector<std::string>& words) const {
        const test::ProgramResult r = test::standInControl(
            machine_.root() + "/standin-" + std::string(kAddress) + ".sock", words);
        EXPECT_EQ(r.status, 0) << r.out;
        return r.out;
    }
    // The stand-in's interrupt state once it is `expected` (the host's writes to the
    // UIO node reach it on another connection than this command), or the last one.
    std::string interruptsBecome(const std::string& expected) const {
        const auto deadline = std::chrono::steady_clock::now() + test::kProcessTimeout;
        std::string now = standIn({"interrupts"});
        while (now != expected && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            now = standIn({"interrupts"});
        }
        return now;
    }
    // The board's thread asserts the line when the stand-in's count arrives.
    static bool becomesAsserted(kernel::InterruptLine& line) {
        const auto deadline = std::chrono::steady_clock::now() + test::kProcessTimeout;
        while (!line.isAsserted() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return line.isAsserted();
    }
    static bool countService(kernel::Interrupt*, void* context) {
        ++*static_cast<int*>(context);
        return false;  // as a driver whose device is off
    }

    FakeMachine machine_;
    std::unique_ptr<test::ChildProcess> standIn_;
};

// A line that a whole service round leaves unacknowledged drops and stays masked (no
// routine runs for it again) until the board is touched; the acknowledgement (the
// 32-bit read of the interrupt status) unmasks INTx, and a device that still asserts
// interrupts again at once.
TEST_F(PciInterrupt, UnacknowledgedLineIsMaskedUntilTheBoardIsTouched) {
    auto choice = parseBoardChoice(std::string("pci:") + kAddress);
    ASSERT_TRUE(choice.ok()) << choice.error();
    auto backend = findBoardKind("pci")->create(*choice, BoardContext{});
    ASSERT_TRUE(backend.ok()) << backend.error();
    BoardBackend& board = **backend;
    kernel::InterruptLine& line = kernel::interruptLine(kVector);
    ASSERT_TRUE(board.start(line).ok());
    int services = 0;
    auto connected = kernel::connectInterrupt(&countService, &services, kVector, kVector, 1,
                                              kernel::InterruptMode::LevelSensitive, true);
    ASSERT_TRUE(connected.ok());

    // The start unmasks INTx.
    ASSERT_EQ(interruptsBecome("count 0 masked 0 unmasks 1\n"), "count 0 masked 0 unmasks 1\n");
    standIn({"intx", "on"});
    ASSERT_TRUE(becomesAsserted(line));
    for (int round = 0; round < 5; ++round) {
        kernel::deliverInterrupts();
    }
    EXPECT_EQ(services, 2);  // the round that left it, and the one that showed it
    EXPECT_FALSE(line.isAsserted());
    EXPECT_EQ(standIn({"interrupts"}), "count 1 masked 1 unmasks 1\n");

    // The driver touches the board: INTx unmasked, the device still asserts.
    (void)board.ports()->in16(hw::PORT_DATA);
    ASSERT_TRUE(becomesAsserted(line));
    EXPECT_EQ(standIn({"interrupts"}), "count 2 masked 1 unmasks 2\n");

    // The acknowledgement: the line drops, INTx is unmasked and, still asserted,
    // interrupts again.
    (void)board.ports()->in32(hw::PORT_INT_STATUS);
    ASSERT_TRUE(becomesAsserted(line));
    EXPECT_EQ(standIn({"interrupts"}), "count 3 masked 1 unmasks 3\n");
    standIn({"intx", "off"});
    (void)board.ports()->in32(hw::PORT_INT_STATUS);
    EXPECT_FALSE(line.isAsserted());
    EXPECT_EQ(interruptsBecome("count 3 masked 0 unmasks 4\n"), "count 3 masked 0 unmasks 4\n");
    services = 0;
    kernel::deliverInterrupts();
    EXPECT_EQ(services, 0);

    kernel::disconnectInterrupt(*connected);
    board.stop();
}

// The system fixture serves its board through the PCI backend.
class PciHotPlug : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(::setenv("VEXA_TEST_BOARD", "pci", 1), 0); }
    void TearDown() override {
        if (host_) {
            EXPECT_EQ(host_->stop(), 0) << host_->stderrText();
        }
        ::unsetenv("VEXA_TEST_BOARD");
    }
    test::ProgramResult qor(const std::vector<std::string>& args) const {
        return test::runProgram(test::binDir() + "/qor", args, root_.path() + "/qor-stderr.log",
                                {"VEXA_ROOT=" + root_.path(), "LC_ALL=C"});
    }
    // What `qor read QOR000 ID` answers once it answers `expected` (the host takes
    // the interrupt of an input change before set-input answers; the reader's
    // image may be a bus cycle behind), or its last answer.
    std::string readUntil(const std::string& id, const std::string& expected) const {
        const auto deadline = std::chrono::steady_clock::now() + test::kProcessTimeout;
        std::string answer = qor({"read", "QOR000", id}).out;
        while (answer != expected && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            answer = qor({"read", "QOR000", id}).out;
        }
        return answer;
    }
    test::TempRoot root_;
    std::unique_ptr<test::HostProcess> host_;
};

// A device that leaves the bus (its folder and node gone, its files failing) is
// surprise-removed by the host on its own; `ctl rescan` brings it back once it is
// there again, started as at power-on, and so does `ctl pnp BOARD start`.
TEST_F(PciHotPlug, DeviceGoneIsSurpriseRemovedAndComesBackByRescanOrStart) {
    auto host = test::HostProcess::start(root_.path(), {"--board", "sim"});
    ASSERT_TRUE(host.ok()) << host.error();
    host_ = std::move(host).value();
    EXPECT_NE(host_->ctl({"devices"}).out.find("board 0 pci:0000:01:00.0 started"),
              std::string::npos);
    EXPECT_EQ(host_->ctl({"rescan"}).out, "every board is plugged in\n");
    ASSERT_EQ(host_->ctl({"sim", "QOR000", "set-input", "0x205", "0x1234"}).status, 0);
    EXPECT_EQ(readUntil("205", "0x205 0x1234\n"), "0x205 0x1234\n");

    // Waits for the host's own surprise removal (the fixture's `sim BOARD unplug`).
    const test::ProgramResult gone = host_->ctl({"sim", "0", "unplug"});
    ASSERT_EQ(gone.status, 0) << host_->stderrText();
    EXPECT_NE(host_->stderrText().find(
                  "board 0 (pci:0000:01:00.0): the device is gone: surprise removal"),
              std::string::npos)
        << host_->stderrText();
    EXPECT_TRUE(host_->interfaceLinks().empty());
    EXPECT_NE(qor({"read", "QOR000", "205"}).status, 0);
    // Still gone: a rescan finds nothing to plug in.
    const test::ProgramResult still = host_->ctl({"rescan"});
    EXPECT_EQ(still.out, "board 0 (pci:0000:01:00.0) is not there\n");

    const test::ProgramResult back = host_->ctl({"sim", "0", "plug"});  // then rescan
    ASSERT_EQ(back.status, 0) << host_->stderrText();
    EXPECT_EQ(back.out, "board 0 plugged in and started\n");
    EXPECT_EQ(host_->interfaceLinks().size(), 1u);
    ASSERT_EQ(host_->ctl({"sim", "QOR000", "set-input", "0x205", "0x4321"}).status, 0);
    EXPECT_EQ(readUntil("205", "0x205 0x4321\n"), "0x205 0x4321\n");
    EXPECT_EQ(qor({"write", "QOR000", "8=5"}).status, 0);

    // Once more, brought back by `ctl pnp BOARD start` instead of a rescan.
    ASSERT_EQ(host_->ctl({"sim", "0", "unplug"}).status, 0) << host_->stderrText();
    EXPECT_EQ(host_->ctl({"pnp", "0", "start"}).status, 1);  // not there yet
    const test::ProgramResult plugged =
        test::standInControl(root_.path() + "/pci/standin-0000:01:00.0.sock", {"plug"});
    ASSERT_EQ(plugged.out, "plugged in\n");
    EXPECT_EQ(host_->ctl({"pnp", "0", "start"}).out, "board 0 plugged in and started\n");
    EXPECT_EQ(host_->interfaceLinks().size(), 1u);
    EXPECT_EQ(qor({"write", "QOR000", "8=6"}).status, 0);
}

}  // namespace
}  // namespace vexa::host
