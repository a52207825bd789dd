// The library across real processes: vexa-devhost serves the boards of a private copy
// of the system root; scripted clients and qor are separate processes using the built
// library on that root.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "child.h"
#include "platform/win32/language.h"
#include "platform/win32/registry/registry.h"
#include "platform/win32/version.h"
#include "tests/support/host_fixture.h"

namespace vexa::dll {
namespace {

namespace fs = std::filesystem;
using testing::Child;
using testing::ChildOptions;
using testing::RunResult;

const std::string kClient = VEXA_TEST_CLIENT;
const std::string kWaitClient = VEXA_TEST_WAIT_CLIENT;
const std::string kQor = std::string(VEXA_TEST_BIN_DIR) + "/qor";
constexpr const char* kClassKey =
    "SYSTEM\\CurrentControlSet\\Control\\Class\\{672377F8-A62F-4ED1-A715-A9DF12816CB3}";
const std::string kInUseText = "Can not use becouse another process is using the device";

// A copy of the build's system root with vexa-devhost serving `boards` simulated boards.
class LibrarySystem : public ::testing::Test {
protected:
    void start(int boards) {
        root_ = tempRoot_.path();
        dir_ = root_ / "scratch";  // files the tests prepare; C:\scratch in the system
        fs::create_directories(dir_);
        for (const char* file : {"registry.db", "registry.db-wal", "registry.db-shm"}) {
            fs::remove(root_ / file);  // a freshly installed system
        }
        std::vector<std::string> args;
        for (int i = 0; i < boards; ++i) {
            args.insert(args.end(), {"--board", "sim"});
        }
        auto host = test::HostProcess::start(root_.string(), args);
        ASSERT_TRUE(host.ok()) << host.error();
        host_ = std::move(host).value();
    }
    void TearDown() override {
        if (host_) {
            EXPECT_EQ(host_->stop(), 0) << host_->stderrText();
        }
    }

    ChildOptions options(const std::string& cwd = {}) const {
        ChildOptions o;
        o.env["VEXA_ROOT"] = root_.string();
        o.env["LC_ALL"] = "C";
        o.cwd = cwd;
        return o;
    }
    std::unique_ptr<Child> client(const std::string& cwd = {}, bool lateBound = false) const {
        std::vector<std::string> argv = {kClient};
        if (lateBound) {
            argv.push_back("--dlopen");
        }
        auto c = std::make_unique<Child>(argv, options(cwd));
        EXPECT_TRUE(c->started());
        return c;
    }
    RunResult qor(std::vector<std::string> args) const {
        args.insert(args.begin(), kQor);
        return testing::run(args, options());
    }
    // The open handles of board 0 as the host counts them.
    std::string boardHandles() const {
        const std::string devices = host_->ctl({"devices"}).out;
        const auto at = devices.find("handles ");
        return at == std::string::npos
                   ? "?"
                   : devices.substr(at + 8, devices.find_first_of(" \n", at + 8) - at - 8);
    }
    // Asks `probe` until it answers `expected`; the last answer.
    template <typename Probe>
    static std::string eventually(const std::string& expected, Probe&& probe) {
        const auto deadline = std::chrono::steady_clock::now() + test::kProcessTimeout;
        std::string answer = probe();
        while (answer != expected && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            answer = probe();
        }
        return answer;
    }
    // A fresh process's answer to one command; the process then ends normally.
    std::string once(const std::string& command, const std::string& cwd = {}) const {
        auto c = client(cwd);
        const std::string answer = c->call(command);
        EXPECT_EQ(c->finish(), 0);
        return answer;
    }

    // Writes a value into the class subkey of board `index` (subkeys in name order).
    void setBoardValue(int index, const char* name, std::uint32_t type, const void* data,
                       std::uint32_t size) {
        ASSERT_TRUE(win32::regUseRoot(root_).ok());
        win32::HKey classKey = win32::kNoKey, board = win32::kNoKey;
        ASSERT_EQ(win32::regOpenKey(win32::kHkeyLocalMachine, kClassKey, &classKey),
                  win32::RegStatus::kSuccess);
        std::string subkey;
        ASSERT_EQ(win32::regEnumKey(classKey, static_cast<std::uint32_t>(index), 256, subkey),
                  win32::RegStatus::kSuccess);
        ASSERT_EQ(win32::regOpenKey(classKey, subkey, &board), win32::RegStatus::kSuccess);
        EXPECT_EQ(win32::regSetValue(board, name, type, data, size), win32::RegStatus::kSuccess);
        win32::regCloseKey(board);
        win32::regCloseKey(classKey);
    }
    // The device path of board `index` ("\\?\..." from its SymbolicName).
    std::string devicePath(int index) {
        EXPECT_TRUE(win32::regUseRoot(root_).ok());
        win32::HKey classKey = win32::kNoKey, board = win32::kNoKey;
        EXPECT_EQ(win32::regOpenKey(win32::kHkeyLocalMachine, kClassKey, &classKey),
                  win32::RegStatus::kSuccess);
        std::string subkey;
        EXPECT_EQ(win32::regEnumKey(classKey, static_cast<std::uint32_t>(index), 256, subkey),
                  win32::RegStatus::kSuccess);
        EXPECT_EQ(win32::regOpenKey(classKey, subkey, &board), win32::RegStatus::kSuccess);
        char link[256] = {};
        std::uint32_t size = sizeof link;
        EXPECT_EQ(win32::regQueryValue(board, "SymbolicName", nullptr, link, &size),
                  win32::RegStatus::kSuccess);
        win32::regCloseKey(board);
        win32::regCloseKey(classKey);
        std::string path = link;
        if (path.size() > 1) {
            path[1] = '\\';
        }
        return path;
    }
    std::unique_ptr<Child> waitClient() const {
        auto c = std::make_unique<Child>(std::vector<std::string>{kWaitClient}, options());
        EXPECT_TRUE(c->started());
        return c;
    }

    void setText(int index, const char* name, const std::string& text) {
        setBoardValue(index, name, win32::kRegSz, text.c_str(),
                      static_cast<std::uint32_t>(text.size() + 1));
    }
    void setNumber(int index, const char* name, std::uint32_t value) {
        setBoardValue(index, name, win32::kRegDword, &value, 4);
    }

    // A copy of the built library whose FileVersion reads `version`.
    fs::path stampedLibrary(const fs::path& directory, const std::string& version) const {
        fs::create_directories(directory);
        const fs::path copy = directory / "vexa.dll";
        fs::copy_file(fs::path(VEXA_TEST_ROOT_DIR) / "Windows/System32/vexa.dll", copy,
                      fs::copy_options::overwrite_existing);
        auto info = win32::readVersionInfo(copy);
        EXPECT_TRUE(info.ok());
        if (info.ok()) {
            info->setString("FileVersion", version);
            EXPECT_TRUE(win32::writeVersionInfo(copy, *info).ok());
        }
        return copy;
    }
    // Replaces a file by a new one (a new inode: the host keeps its mapping of the old).
    static void replaceFile(const fs::path& target, const fs::path& source) {
        fs::remove(target);
        fs::copy_file(source, target);
    }
    static void replaceWithText(const fs::path& target) {
        fs::remove(target);
        std::ofstream(target) << "not a module\n";
    }

    fs::path system32() const { return root_ / "Windows" / "System32"; }

    test::TempRoot tempRoot_;
    fs::path root_;
    fs::path dir_;
    std::unique_ptr<test::HostProcess> host_;
};

TEST_F(LibrarySystem, BindingNamesAndIdsInOneProcess) {
    start(1);
    auto app = client();
    EXPECT_EQ(app->call("query 0").rfind("0|QOR000|", 0), 0u);
    EXPECT_EQ(app->call("query 1"), "10051||");
    EXPECT_EQ(app->call("init QOR000"), "0 0");
    EXPECT_EQ(app->call("init QOR000"), "0 0");  // the same name again: the same id
    EXPECT_EQ(app->call("exit 0"), "0");         // still open
    EXPECT_EQ(app->call("query 0").rfind("0|QOR000|", 0), 0u);
    EXPECT_EQ(app->call("exit 0"), "0");  // closed now
    EXPECT_EQ(app->call("exit 0"), "10001");
    EXPECT_EQ(app->call("exit 32768"), "10001");
    EXPECT_EQ(app->call("init qor000"), "10000 -1");  // names are case-sensitive
    EXPECT_EQ(app->call("init <empty>"), "10003 -1");
    EXPECT_EQ(app->finish(), 0);
}

TEST_F(LibrarySystem, SixteenProcessesPerBoardAndHowOnesLeave) {
    start(1);
    std::vector<std::unique_ptr<Child>> holders;
    for (int i = 0; i < 16; ++i) {
        holders.push_back(client({}, i == 9));  // one binds the library at run time
        ASSERT_EQ(holders.back()->call("init QOR000"), "0 0") << i;
    }
    auto late = client();
    EXPECT_EQ(late->call("init QOR000"), "20003 -1");
    EXPECT_EQ(late->call("query 0"), "20003|QOR000|");
    const RunResult devices = qor({"devices"});
    EXPECT_EQ(devices.status, 0);
    EXPECT_EQ(devices.out, "QOR000\t(held by another process)\n");
    const RunResult open = qor({"open", "QOR000"});
    EXPECT_EQ(open.status, 1);
    EXPECT_EQ(open.err, "QorInit : 20003 : " + kInUseText + "\n");

    // QorExit frees the process's place.
    EXPECT_EQ(holders[3]->call("exit 0"), "0");
    EXPECT_EQ(late->call("init QOR000"), "0 0");
    // A process that ends without QorExit is unregistered as the library unloads.
    holders[5]->send("end");
    EXPECT_EQ(holders[5]->finish(), 0);
    EXPECT_EQ(once("init QOR000"), "0 0");
    // Unloading the library unregisters the process too, while the process lives on.
    EXPECT_EQ(holders[9]->call("unload"), "unloaded");
    EXPECT_EQ(once("init QOR000"), "0 0");
    // Killed processes lose their places as the host closes their handles, while
    // other handles of the board stay open: after three of them, five places are
    // left (those of 5, 9 and the three), and a plant program that crashes and
    // restarts gets its place back.
    const std::string before = boardHandles();
    for (int killed : {7, 0, 15}) {
        holders[static_cast<std::size_t>(killed)]->killNow();
        EXPECT_EQ(holders[static_cast<std::size_t>(killed)]->finish(), 128 + SIGKILL);
    }
    const std::string after = std::to_string(std::stoi(before) - 3);
    EXPECT_EQ(eventually(after, [&] { return boardHandles(); }), after);
    std::vector<std::unique_ptr<Child>> newcomers;
    for (int i = 0; i < 5; ++i) {
        newcomers.push_back(client());
        EXPECT_EQ(newcomers.back()->call("init QOR000"), "0 0") << i;
    }
    EXPECT_EQ(once("init QOR000"), "20003 -1");
}

TEST_F(LibrarySystem, VersionCheckOfLibraryAndDriverFiles) {
    start(1);
    const fs::path library = system32() / "vexa.dll";
    const fs::path driver = system32() / "drivers" / "vexa.sys";
    const fs::path saved = dir_ / "saved";
    fs::create_directories(saved);
    fs::copy_file(library, saved / "vexa.dll");
    fs::copy_file(driver, saved / "vexa.sys");

    // A library in the current directory is compared instead of the system's.
    stampedLibrary(dir_ / "newer", "1, 2, 0, 0");
    stampedLibrary(dir_ / "patched", "1, 1, 0, 7");
    EXPECT_EQ(once("init QOR000", (dir_ / "newer").string()), "11 -1");
    EXPECT_EQ(once("init QOR000", (dir_ / "patched").string()), "0 0");

    replaceFile(library, dir_ / "newer" / "vexa.dll");
    EXPECT_EQ(once("init QOR000"), "11 -1");
    EXPECT_EQ(once("query 0"), "11|QOR000|");
    replaceWithText(library);
    EXPECT_EQ(once("init QOR000"), "9 -1");
    fs::remove(library);  // no library file anywhere: nothing to compare
    EXPECT_EQ(once("init QOR000"), "0 0");
    replaceFile(library, saved / "vexa.dll");

    replaceWithText(driver);
    EXPECT_EQ(once("init QOR000"), "10 -1");
    fs::remove(driver);
    EXPECT_EQ(once("init QOR000"), "8 -1");
    const RunResult open = qor({"open", "QOR000"});
    EXPECT_EQ(open.status, 1);
    EXPECT_EQ(open.err, "QorInit : 8 : Initialization failed because vexa.sys is not found\n");
    replaceFile(driver, saved / "vexa.sys");
    EXPECT_EQ(once("init QOR000"), "0 0");
}

// One process keeps what it learnt of the files between checks, but sees a file
// replaced, a file changed in place and a library put into its current directory.
TEST_F(LibrarySystem, VersionCheckSeesFilesChangeInOneProcess) {
    start(1);
    const fs::path library = system32() / "vexa.dll";
    const fs::path driver = system32() / "drivers" / "vexa.sys";
    const fs::path work = dir_ / "work";
    fs::create_directories(work);
    fs::copy_file(library, dir_ / "vexa.dll.saved");
    fs::copy_file(driver, dir_ / "vexa.sys.saved");
    auto app = client(work.string());
    auto reopen = [&] {
        const std::string answer = app->call("init QOR000");
        if (answer == "0 0") {
            EXPECT_EQ(app->call("exit 0"), "0");
        }
        return answer;
    };
    EXPECT_EQ(reopen(), "0 0");
    EXPECT_EQ(reopen(), "0 0");

    replaceFile(driver, stampedLibrary(dir_ / "newer", "1, 2, 0, 0"));  // another file
    EXPECT_EQ(reopen(), "11 -1");
    replaceFile(driver, dir_ / "vexa.sys.saved");
    EXPECT_EQ(reopen(), "0 0");

    auto info = win32::readVersionInfo(library);  // the same file, rewritten
    ASSERT_TRUE(info.ok());
    info->setString("FileVersion", "1, 3, 0, 0");
    ASSERT_TRUE(win32::writeVersionInfo(library, *info).ok());
    EXPECT_EQ(reopen(), "11 -1");
    replaceFile(library, dir_ / "vexa.dll.saved");
    EXPECT_EQ(reopen(), "0 0");

    stampedLibrary(work, "1, 4, 0, 0");  // compared instead of the system's
    EXPECT_EQ(reopen(), "11 -1");
    fs::remove(work / "vexa.dll");
    EXPECT_EQ(reopen(), "0 0");
    EXPECT_EQ(app->finish(), 0);
}

TEST_F(LibrarySystem, BoardsOutsideTheClassOrWithoutBoardTextGetNoSlot) {
    start(2);
    EXPECT_EQ(once("query 1").rfind("0|QOR001|", 0), 0u);
    setText(0, "DriverDesc", "NoBlankHere");
    auto app = client();
    EXPECT_EQ(app->call("query 0").rfind("0|QOR001|", 0), 0u);  // the next board moves up
    EXPECT_EQ(app->call("query 1"), "10051||");
    EXPECT_EQ(app->call("init QOR000"), "10000 -1");
    setText(0, "DriverDesc", "MorvaneQORNET Q4M6-R03");
    setNumber(1, "CategoryType", 13);
    EXPECT_EQ(once("init QOR001"), "10000 -1");
    EXPECT_EQ(once("query 0").rfind("0|QOR000|", 0), 0u);
    setNumber(1, "CategoryType", 0x1000C);  // only the low 16 bits count
    EXPECT_EQ(once("init QOR001"), "0 1");
    // A name longer than the table's field is cut to it and hides no other board.
    setText(0, "DeviceName", std::string(120, 'n'));
    EXPECT_EQ(once("query 0").rfind("0|" + std::string(99, 'n') + "|", 0), 0u);
    EXPECT_EQ(once("query 1").rfind("0|QOR001|", 0), 0u);
}

// The pending wait of a process, as the notification thread keeps it: completed by
// the process's EXIT, cancelled by closing its handle or by the process's death.
TEST_F(LibrarySystem, PendingWaitEndsByExitCloseOrDeath) {
    start(1);
    const std::string path = devicePath(0);
    auto a = waitClient();
    ASSERT_EQ(a->call("open " + path), "0");
    EXPECT_EQ(a->call("exit"), "0");  // an identifier the driver does not know
    ASSERT_EQ(a->call("init"), "0");
    ASSERT_EQ(a->call("wait"), "pending");
    EXPECT_EQ(a->call("done"), "no");
    EXPECT_EQ(a->call("exit"), "0");
    EXPECT_EQ(a->call("result"), "0 0 0");  // completed with success and no bytes

    auto b = waitClient();
    ASSERT_EQ(b->call("open " + path), "0");
    ASSERT_EQ(b->call("init"), "0");
    ASSERT_EQ(b->call("wait"), "pending");
    EXPECT_EQ(b->call("close"), "0");
    EXPECT_EQ(b->call("done"), "yes");
    EXPECT_EQ(b->call("result").rfind("995 ", 0), 0u);  // operation aborted

    auto c = waitClient();
    ASSERT_EQ(c->call("open " + path), "0");
    ASSERT_EQ(c->call("init"), "0");
    ASSERT_EQ(c->call("wait"), "pending");
    c->killNow();
    EXPECT_EQ(c->finish(), 128 + SIGKILL);

    // The board serves the others as before.
    EXPECT_EQ(once("init QOR000"), "0 0");
    EXPECT_EQ(a->call("init"), "0");
    EXPECT_EQ(a->call("wait"), "pending");
    EXPECT_EQ(a->call("exit"), "0");
    EXPECT_EQ(a->call("result"), "0 0 0");
}

TEST_F(LibrarySystem, QorCommands) {
    start(1);
    RunResult r = qor({"devices"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("QOR000\t", 0), 0u) << r.out;
    r = qor({"open", "QOR000"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "0 Normality completion\n");
    r = qor({"open", "QOR009"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "QorInit : 10000 : The devicename which wasn't registered by a device manager was "
              "specified\n");

    Child hold({kQor, "hold", "QOR000"}, options());
    EXPECT_EQ(hold.readLine(), "0");
    r = qor({"open", "QOR000"});  // a second process may open it too
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(hold.finish(), 0);

    r = qor({"error-text", "25006", "--lang", "ja"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "ファームウェアデータ異常です\n");
    r = qor({"error-text", "010"});  // decimal: code 10, not 8
    EXPECT_EQ(r.out,
              "Initialization failed because the file version of vexa.sys cannot be acquired\n");

    for (const char* help : {"--help", "-h", "help"}) {
        r = qor({help});
        EXPECT_EQ(r.status, 0) << help;
        EXPECT_EQ(r.err, "") << help;
        EXPECT_EQ(r.out.rfind("usage: qor COMMAND [ARGUMENTS]\n", 0), 0u) << help;
        EXPECT_NE(r.out.find("hexadecimal"), std::string::npos) << help;
        EXPECT_NE(r.out.find("Exit status: 0 success; 1 a library call failed"), std::string::npos)
            << help;
    }
    r = qor({});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("usage: qor COMMAND [ARGUMENTS]\n", 0), 0u);

    for (const auto& bad :
         std::vector<std::vector<std::string>>{{"frobnicate"},
                                               {"open"},
                                               {"error-text", "x"},
                                               {"error-text", "0x10"},
                                               {"error-text", "1", "--lang", "fr"},
                                               {"slaves", "QOR000", "--mode", "3"},
                                               {"slaves", "QOR000", "--refresh"},
                                               {"info", "QOR000", "xyz"},
                                               {"param", "QOR000", "205"},
                                               {"param", "QOR000", "205", "1", "10000"},
                                               {"id-change", "QOR000", "205"},
                                               {"errors", "QOR000", "--all"},
                                               {"reset-errors"},
                                               {"watch", "QOR000"},
                                               {"watch", "QOR000", "205"},
                                               {"watch", "QOR000", "205:64"},
                                               {"watch", "QOR000", "205:1:up"}}) {
        r = qor(bad);
        EXPECT_EQ(r.status, 2) << bad.front();
        EXPECT_EQ(r.err.rfind("qor: ", 0), 0u) << bad.front() << ": " << r.err;
    }
}

// The board is found and served whatever the locale's narrow encoding; in a Shift JIS
// locale that is code page 932, where registry paths and device links keep their
// backslashes (0x5C), and the texts come in it.
TEST_F(LibrarySystem, QorFindsTheBoardInEveryLocale) {
    start(1);
    const std::string inUse = "他のプロセスがデバイスを使用しているため、実行できません";
    const struct {
        const char* lcAll;
        const char* lang;
        std::string japanese;  // the text of 20003 in the locale's encoding
    } cases[] = {
        {"", "ja_JP.SJIS", *win32::utf8ToNarrow(inUse, "CP932")},
        {"ja_JP.SJIS", "C", *win32::utf8ToNarrow(inUse, "CP932")},
        {"", "ja_JP.Shift_JIS", *win32::utf8ToNarrow(inUse, "CP932")},
        {"", "ja_JP.eucJP", *win32::utf8ToNarrow(inUse, "EUC-JP")},
        {"", "ja_JP.UTF-8", inUse},
        {"", "en_US.ISO-8859-1", kInUseText},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.lcAll) + "|" + c.lang);
        ChildOptions o = options();
        o.env["LC_ALL"] = c.lcAll;
        o.env["LANG"] = c.lang;
        RunResult r = testing::run({kQor, "devices"}, o);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "QOR000\tQ4M6-R03\n");
        r = testing::run({kQor, "read", "QOR000", "200"}, o);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "0x200 0x0\n");
        r = testing::run({kQor, "error-text", "20003"}, o);
        EXPECT_EQ(r.out, c.japanese + "\n");
    }
}

// Without a device host qor devices fails with the library's code and says why;
// with one that serves no board it says so and succeeds.
TEST_F(LibrarySystem, QorDevicesWithoutADeviceHost) {
    root_ = tempRoot_.path();
    RunResult r = qor({"devices"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("QorQueryDeviceName : 10051 : No more device\n"
                          "qor: no device host (vexa-devhost) serves the system root ",
                          0),
              0u)
        << r.err;
    // A host whose driver publishes no board of this kind.
    auto host = test::HostProcess::start(root_.string(),
                                         {"--driver", test::testDriverPath(), "--board", "sim"});
    ASSERT_TRUE(host.ok()) << host.error();
    host_ = std::move(host).value();
    r = qor({"devices"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "no boards\n");
}

}  // namespace
}  // namespace vexa::dll
