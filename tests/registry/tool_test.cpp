// vexa-reg run as a separate process: its commands, output and exit codes.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/registry/registry_store.h"
#include "tests/registry/temp_root.h"

namespace vexa::registry {
namespace {

using test::TempRoot;

// exit stays -1 when the child did not exit normally or could not be waited for. out and err hold
// the child's stdout and stderr.
struct ToolRun {
    int exit = -1;
    std::string out;
    std::string err;
};

std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs `program args...` with `vexaRoot` as VEXA_ROOT (unset when empty).
ToolRun run(const std::filesystem::path& program, const std::vector<std::string>& args,
            const std::string& vexaRoot = {}) {
    // A separate temporary directory holds the two capture files. It is removed once they have
    // been read on return.
    TempRoot io;
    const auto outFile = io.path() / "out", errFile = io.path() / "err";
    pid_t pid = fork();
    if (pid == 0) {
        // stdout and stderr are redirected to files before exec so the parent can read them after
        // the child exits. Exit 125 marks a failed redirect.
        if (!freopen(outFile.c_str(), "w", stdout) || !freopen(errFile.c_str(), "w", stderr)) {
            _exit(125);
        }
        // With VEXA_ROOT unset, the tool has to find its root some other way;
        // RootFromEnvironmentElseNextToTheBinary relies on this.
        if (vexaRoot.empty()) {
            unsetenv("VEXA_ROOT");
        } else {
            setenv("VEXA_ROOT", vexaRoot.c_str(), 1);
        }
        // execv takes char* const[], hence the const_cast. The strings outlive the call, and
        // argv[0] is the program path.
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        // Only reached when execv fails.
        _exit(126);
    }
    ToolRun r;
    int status = 0;
    if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
        r.exit = WEXITSTATUS(status);
    }
    r.out = slurp(outFile);
    r.err = slurp(errFile);
    return r;
}

// VEXA_TEST_BIN_DIR comes from the build.
const std::filesystem::path kTool = std::filesystem::path(VEXA_TEST_BIN_DIR) / "vexa-reg";
constexpr const char* kKey = "HKLM\\SOFTWARE\\Morvane\\DeviceList\\QOR000";

class VexaRegTest : public ::testing::Test {
protected:
    TempRoot root;

    ToolRun reg(std::vector<std::string> args) {
        // Puts --root first, so every run uses the fixture's root and never the environment.
        args.insert(args.begin(), {"--root", root.path().string()});
        return run(kTool, args);
    }
};

TEST_F(VexaRegTest, SetQueryExportDelete) {
    EXPECT_EQ(reg({"set", kKey, "DriverType", "dword", "1"}).exit, 0);
    // Hex input with 0x is accepted. Query prints it back in lower case as 0xc.
    EXPECT_EQ(reg({"set", kKey, "Category", "dword", "0x0C"}).exit, 0);
    // The long root name and the key path in a different case both reach the same key.
    EXPECT_EQ(reg({"set", "hkey_local_machine\\software\\morvane\\devicelist\\qor000", "Name", "sz",
                   "a \"q\" \\ デバイス"})
                  .exit,
              0);
    // Byte pairs may be split by commas or spaces and written in either case; this stores 00 FF
    // 7F.
    EXPECT_EQ(reg({"set", kKey, "Blob", "binary", "00,FF 7f"}).exit, 0);

    ToolRun q = reg({"query", kKey, "category"});
    EXPECT_EQ(q.exit, 0);
    // The full canonical key path comes first, then an indented line with name, type and data.
    EXPECT_EQ(q.out, std::string("HKEY_LOCAL_MACHINE\\SOFTWARE\\Morvane\\DeviceList\\QOR000\n"
                                 "    Category    REG_DWORD    0xc\n"));

    ToolRun list = reg({"query", "HKLM\\SOFTWARE\\Morvane"});
    EXPECT_EQ(list.exit, 0);
    // Without a value name, query prints the key, a blank line, then each direct subkey;
    // DeviceList's own child is not listed.
    EXPECT_EQ(list.out,
              "HKEY_LOCAL_MACHINE\\SOFTWARE\\Morvane\n\n"
              "HKEY_LOCAL_MACHINE\\SOFTWARE\\Morvane\\DeviceList\n");

    ToolRun e = reg({"export", "HKLM\\SOFTWARE\\Morvane"});
    EXPECT_EQ(e.exit, 0);
    // Export walks the subtree depth-first with a blank line after each key. Values keep creation
    // order, dwords print as eight lower-case hex digits, strings escape quotes and backslashes,
    // and binary data prints as comma-separated hex.
    EXPECT_EQ(e.out,
              "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Morvane]\n\n"
              "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Morvane\\DeviceList]\n\n"
              "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Morvane\\DeviceList\\QOR000]\n"
              "\"DriverType\"=dword:00000001\n"
              "\"Category\"=dword:0000000c\n"
              "\"Name\"=\"a \\\"q\\\" \\\\ デバイス\"\n"
              "\"Blob\"=hex:00,ff,7f\n\n");

    // What the tool wrote is what the store reads.
    {
        // The inner scope closes this connection before the tool runs again.
        auto store = Store::open(root.path());
        ASSERT_TRUE(store.ok());
        EXPECT_EQ(store->queryValue("SOFTWARE\\Morvane\\DeviceList\\QOR000", "Blob").value(),
                  Value::binary({0x00, 0xFF, 0x7F}));
    }

    EXPECT_EQ(reg({"delete", kKey, "Blob"}).exit, 0);
    EXPECT_EQ(reg({"query", kKey, "Blob"}).exit, 1);
    EXPECT_EQ(reg({"delete", "HKLM\\SOFTWARE\\Morvane"}).exit, 0);  // with all below it
    ToolRun gone = reg({"query", kKey});
    EXPECT_EQ(gone.exit, 1);
    EXPECT_NE(gone.err.find("not found"), std::string::npos);
}

TEST_F(VexaRegTest, ExitCodes) {
    ASSERT_EQ(reg({"set", kKey, "V", "sz", "x"}).exit, 0);
    struct Case {
        std::vector<std::string> args;
        int exit;
    };
    // Exit 1 means a missing key or value. Exit 2 means a usage error: no or unknown command, a
    // missing argument, an HKCU root, extra arguments, an unknown type, a dword out of range or
    // malformed, an odd hex digit count, an empty path component, or deleting HKLM itself. The
    // last three cases are valid boundaries that must return 0.
    const std::vector<Case> cases{
        {{"query", "HKLM\\Nowhere"}, 1},
        {{"query", kKey, "Missing"}, 1},
        {{"delete", kKey, "Missing"}, 1},
        {{"delete", "HKLM\\Nowhere"}, 1},
        {{"export", "HKLM\\Nowhere"}, 1},
        {{}, 2},
        {{"query"}, 2},
        {{"frobnicate", kKey}, 2},
        {{"query", "HKCU\\Software"}, 2},
        {{"query", kKey, "V", "extra"}, 2},
        {{"set", kKey, "V", "sz"}, 2},
        {{"set", kKey, "V", "qword", "1"}, 2},
        {{"set", kKey, "V", "dword", "4294967296"}, 2},
        {{"set", kKey, "V", "dword", "0x1g"}, 2},
        {{"set", kKey, "V", "dword", "-1"}, 2},
        {{"set", kKey, "V", "binary", "0"}, 2},
        {{"set", "HKLM\\a\\\\b", "V", "sz", "x"}, 2},
        {{"delete", "HKLM"}, 2},
        {{"query", kKey, "V"}, 0},
        {{"set", kKey, "V", "dword", "4294967295"}, 0},
        {{"set", kKey, "V", "binary", ""}, 0},
    };
    for (const auto& c : cases) {
        std::string line;
        for (const auto& a : c.args)
            line += a + " ";
        ToolRun r = reg(c.args);
        EXPECT_EQ(r.exit, c.exit) << line << "\n" << r.err;
        // Every failing run must also print something on stderr.
        if (c.exit != 0)
            EXPECT_FALSE(r.err.empty()) << line;
    }
    // Calls run directly rather than reg(), so the absent directory is the only --root. The tool
    // answers exit 3 instead of creating it.
    ToolRun noRoot = run(kTool, {"--root", (root.path() / "absent").string(), "query", "HKLM"});
    EXPECT_EQ(noRoot.exit, 3);
}

TEST_F(VexaRegTest, RootFromEnvironmentElseNextToTheBinary) {
    // No --root this time, only VEXA_ROOT in the environment.
    ASSERT_EQ(run(kTool, {"set", "HKLM\\Env", "V", "dword", "5"}, root.path().string()).exit, 0);
    EXPECT_EQ(Store::open(root.path())->queryValue("Env", "V").value(), Value::dword(5));

    // A copy of the tool in <dir>/bin uses <dir>/root.
    TempRoot install;
    std::filesystem::create_directories(install.path() / "bin");
    std::filesystem::create_directories(install.path() / "root");
    // VEXA_ROOT is unset for this copy, so its database must appear in the root directory beside
    // its bin directory.
    std::filesystem::copy_file(kTool, install.path() / "bin" / "vexa-reg");
    ASSERT_EQ(run(install.path() / "bin" / "vexa-reg", {"set", "HKLM\\Here", "V", "sz", "x"}).exit,
              0);
    EXPECT_TRUE(std::filesystem::exists(install.path() / "root" / kDatabaseName));
    EXPECT_EQ(Store::open(install.path() / "root")->queryValue("Here", "V").value(),
              Value::sz("x"));
}

}  // namespace
}  // namespace vexa::registry
