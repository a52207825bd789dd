// VexaDiag against vexa-devhost with a simulated bus, driven by script: start-up
// paths, the slave list, faults and their reset, the master error, the error-status
// notification, the monitor area, keys and the slave parameter dialog.
#include <filesystem>
#include <fstream>

#include "tests/tools/diag_process.h"

namespace vexa::test {
namespace {

// Three slaves: an output, a mixed and an input slave.
constexpr const char* kSmallBus = R"({"slaves": [
  {"id": "0x010", "kind": "output", "points": 16, "model": "0x0402"},
  {"id": "0x030", "kind": "mixed", "points": 8, "model": "0x0700", "sensing_level": 412},
  {"id": "0x200", "kind": "input", "points": 4, "model": "0x0100", "sensing_level": 388}]})";

class DiagProgram : public DiagProcess {
protected:
    void startSmallBus(int boards = 1) {
        const std::string bus = root_ + "/small-bus.json";
        std::ofstream(bus) << kSmallBus;
        std::vector<std::string> args;
        for (int i = 0; i < boards; ++i) {
            args.insert(args.end(), {"--board", "sim:" + bus});
        }
        startHost(args);
    }
    // Replaces the root's library with a stand-in from build/tests.
    void useStubLibrary(const std::string& stub) {
        const std::string library = root_ + "/Windows/System32/vexa.dll";
        std::filesystem::remove(library);
        if (!stub.empty()) {
            std::filesystem::copy_file(testProgramPath(stub), library);
        }
    }
};

TEST_F(DiagProgram, MissingLibraryOrExportIsNamedTheLastMissingOneWins) {
    struct Case {
        const char* stub;
        const char* locale;
        const char* box;
    };
    const Case cases[] = {
        {"vexa_stub_no_cpureset.dll", "C",
         "box none \"VexaDiag\" \"Function <QorCpuReset> is not included in DLL file "
         "<VEXA.DLL>\\nThis function is supported from Ver.1.00\"\n"},
        {"vexa_stub_two_missing.dll", "C",
         "box none \"VexaDiag\" \"Function <QorReadSlaveParam> is not included in DLL file "
         "<VEXA.DLL>\\nThis function is supported from Ver.1.00\"\n"},
        {"vexa_stub_two_missing.dll", "ja_JP.UTF-8",
         "box none \"VexaDiag\" \"ライブラリ<VEXA.DLL>に関数<QorReadSlaveParam>がありません。"
         "\\nこの関数はバージョン 1.00 からサポートされています。\"\n"},
        {"", "C", "box none \"VexaDiag\" \"No file : VEXA.DLL\"\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.stub) + " " + c.locale);
        useStubLibrary(c.stub);
        Run r = run("answer ok\n", {"QOR000"}, c.locale);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.box);
    }
}

TEST_F(DiagProgram, NoBoardEndsWithTheNoDeviceBox) {
    Run r = run("answer ok\n", {"QOR000"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "box none \"QOR diagnosis program\" \"No device is installed into the registry.\"\n");
}

TEST_F(DiagProgram, OneArgumentNamingNoBoardShowsTheOpenFailureAndAnEmptyDialog) {
    startSmallBus();
    Run r = run("answer ok\ndump\nclick 1013\n", {"QOR009"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1),
              "box error \"VexaDiag\" \"QorInit : 10003 : Failed in the creation of the file\"\n");
    EXPECT_TRUE(contains(r.out, "1002 static enabled \"\"\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "1000 listview enabled \"\"\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "1004 button enabled ")) << r.out;
}

TEST_F(DiagProgram, TwoArgumentsShowTheSelectionDialog) {
    startSmallBus();
    Run r = run("dump\nclick 2\n", {"QOR000", "QOR001"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "window 130 \"Select device\"\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "  [*0] QOR000 | ")) << r.out;
}

}  // namespace
}  // namespace vexa::test
