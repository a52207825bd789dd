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
  {"id": "0x010", "kind": "output", "points": 16, "model": "0x0402",
   "params": [3], "param_ranges": [[0, 15]]},
  {"id": "0x030", "kind": "mixed", "points": 8, "model": "0x0700", "sensing_level": 412},
  {"id": "0x200", "kind": "input", "points": 4, "model": "0x0100", "sensing_level": 388}]})";

// Runs VexaDiag as a child process against a vexa-devhost whose boards are simulated from a JSON
// bus description, drives it with a script of commands (wait-for, select, click, key, type,
// answer, dump) and checks the text it prints for its boxes and controls. Each test starts the
// host first, then uses either run for a one-shot script or session for an interactive one,
// changing the simulated bus through ctl sim commands between sends. Dumps reflect asynchronous
// monitor updates, so each check is preceded by a wait-for on the text it depends on, and every
// script ends by clicking 1013.
class DiagProgram : public DiagProcess {
protected:
    void startSmallBus(int boards = 1) {
        const std::string bus = root_ + "/small-bus.json";
        // The temporary stream is flushed and closed at the end of this statement, before
        // startHost reads the file.
        std::ofstream(bus) << kSmallBus;
        std::vector<std::string> args;
        for (int i = 0; i < boards; ++i) {
            args.insert(args.end(), {"--board", "sim:" + bus});
        }
        startHost(args);
    }
    // Replaces the root's library with a stand-in from build/tests.
    void useStubLibrary(const std::string& stub) {
        // Removing the library first is needed because copy_file with default options fails when
        // the target already exists.
        const std::string library = root_ + "/Windows/System32/vexa.dll";
        std::filesystem::remove(library);
        // An empty stub name leaves no library at all, which is the case that produces the No file
        // box.
        if (!stub.empty()) {
            std::filesystem::copy_file(testProgramPath(stub), library);
        }
    }
};

// Each case swaps the library, answers the single expected box with ok and requires that box to be
// the whole output; the ja_JP.UTF-8 case checks the same missing-export message in its translated
// form.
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
        // run takes the script, the program's arguments and a locale, and returns the exit status
        // with stdout and stderr.
        Run r = run("answer ok\n", {"QOR000"}, c.locale);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.box);
    }
}

// No host is started in this test, so no board exists and the program ends after its no-device
// box.
TEST_F(DiagProgram, NoBoardEndsWithTheNoDeviceBox) {
    Run r = run("answer ok\n", {"QOR000"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "box none \"QOR diagnosis program\" \"No device is installed into the registry.\"\n");
}

TEST_F(DiagProgram, OneArgumentNamingNoBoardShowsTheOpenFailureAndAnEmptyDialog) {
    startSmallBus();
    // The host is up but QOR009 names no board, so QorInit fails; once its box is answered the
    // dump must still show the main window with 1002 and list 1000 empty.
    Run r = run("answer ok\ndump\nclick 1013\n", {"QOR009"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Only the first output line is compared, because the dump follows it.
    EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1),
              "box error \"VexaDiag\" \"QorInit : 10003 : Failed in the creation of the file\"\n");
    EXPECT_TRUE(contains(r.out, "1002 static enabled \"\"\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "1000 listview enabled \"\"\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "1004 button enabled ")) << r.out;
}

TEST_F(DiagProgram, TwoArgumentsShowTheSelectionDialog) {
    startSmallBus();
    // Two device arguments bring up selection window 130 first; its dump must show QOR000 selected
    // as row 0.
    Run r = run("dump\nclick 2\n", {"QOR000", "QOR001"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "window 130 \"Select device\"\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "  [*0] QOR000 | ")) << r.out;
}

TEST_F(DiagProgram, SlaveListShowsKindsModelsAndTheSlaveInError) {
    startSmallBus();
    // The fault is set before the program starts, so the first list it builds already carries it.
    ASSERT_EQ(ctl({"sim", "QOR000", "slave-fault", "0x200", "io-short-circuit", "on"}).status, 0);
    // wait-for 1000 NG holds the dump until some row shows NG, so the list is read only after the
    // monitor has seen the fault.
    Run r = run("wait-for 1018 0\nwait-for 1000 NG\ndump\nkey enter\nkey escape\nclick 1013\n",
                {"QOR000"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The three slaves give four rows: the mixed slave 0x030 is listed again as 230 with 4 inputs
    // and 4 outputs each. The address column is the ID without its 0x200 bit, in decimal: 10 gives
    // 16, 200 gives 0, 30 and 230 give 48.
    EXPECT_TRUE(contains(r.out,
                         "1000 listview enabled \"No. | ID(Hex) | Address | Model | I/O Type | "
                         "In num | Out num | Status\"\n"
                         "  [*0] 0 | 10 | 16 | VXQ-DO16-A2 | Out | 0 | 16 | OK\n"
                         "  [1] 1 | 30 | 48 | VXQ-DM04-A0 | Mix | 4 | 4 | OK\n"
                         "  [2] 2 | 200 | 0 | VXQ-DI04-A0 | In | 4 | 0 | NG\n"
                         "  [3] 3 | 230 | 48 | VXQ-DM04-A0 | Mix | 4 | 4 | OK\n"))
        << r.out;
    // 1006 is expected to count the rows (4) and 1016 the slaves in error (1); the later tests see
    // 1016 drop to 0 after a reset and 1006 drop to 3 after a slave is removed.
    EXPECT_TRUE(contains(r.out, "1006 static enabled \"4\"\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "1016 static enabled \"1\"\n")) << r.out;
}

TEST_F(DiagProgram, SlaveFaultShowsNgAndDetailsUntilErrorReset) {
    startSmallBus();
    auto s = session();
    ASSERT_TRUE(s);
    // Row 2 is slave 0x200, and 1018 showing its sensing level 388 from the bus file proves the
    // selection was taken before any fault is injected.
    s->send("wait-for 1018 0\nselect 1000 2\nwait-for 1018 388");
    // The dump's text is not checked here.
    s->dumpMain();
    // The notification (0x9001) alone brings the fault in: no button is used.
    ASSERT_EQ(ctl({"sim", "QOR000", "slave-fault", "0x200", "hardware-error", "on"}).status, 0);
    ASSERT_EQ(ctl({"sim", "QOR000", "slave-fault", "0x200", "low-voltage", "on"}).status, 0);
    // Waiting for both the second fault text and the NG row ensures both notifications have been
    // handled before the dump.
    s->send(
        "wait-for 1010 \"Slave unit low voltage\"\nwait-for 1000 \"VXQ-DI04-A0 | In | 4 | 0 | "
        "NG\"");
    std::string dump = s->dumpMain();
    // 1009 is expected to hold the combined status of both faults, and 1010 their texts in table
    // order.
    EXPECT_TRUE(contains(dump, "1009 static enabled \"10001\"\n")) << dump;
    EXPECT_TRUE(contains(dump,
                         "1010 list enabled \"\"\n  [0] Slave unit hardware error\n"
                         "  [1] Slave unit low voltage\n"))
        << dump;
    EXPECT_TRUE(contains(dump, "1017 static enabled \"200\"\n")) << dump;

    ASSERT_EQ(ctl({"sim", "QOR000", "slave-fault", "0x200", "hardware-error", "off"}).status, 0);
    ASSERT_EQ(ctl({"sim", "QOR000", "slave-fault", "0x200", "low-voltage", "off"}).status, 0);
    // The faults are cleared on the bus, then click 1005 resets the error status; the test waits
    // for the row to read OK and for 1018 to return to 0.
    s->send("click 1005\nwait-for 1000 \"VXQ-DI04-A0 | In | 4 | 0 | OK\"\nwait-for 1018 0");
    dump = s->dumpMain();
    EXPECT_TRUE(contains(dump, "  [2] 2 | 200 | 0 | VXQ-DI04-A0 | In | 4 | 0 | OK\n")) << dump;
    EXPECT_TRUE(contains(dump, "1016 static enabled \"0\"\n")) << dump;
    // An empty error list means its line is followed directly by the next control's line.
    EXPECT_TRUE(contains(dump, "1010 list enabled \"\"\n-1 static")) << dump;
    s->send("click 1013");
    std::string rest, err;
    // finish collects the remaining output and stderr and returns the exit status once the program
    // has ended.
    EXPECT_EQ(s->finish(&rest, &err), 0) << err;
}

TEST_F(DiagProgram, MasterErrorEmptiesTheListUntilAButtonRestartsMonitoring) {
    startSmallBus();
    auto s = session();
    ASSERT_TRUE(s);
    s->send("wait-for 1018 0");
    s->dumpMain();
    ASSERT_EQ(ctl({"sim", "QOR000", "master-fault", "transmission-power-low", "on"}).status, 0);
    // The master error text appears in 1007; each known bit's text ends in a comma and a space.
    s->send("wait-for 1007 \"Transmission power low, \"");
    std::string dump = s->dumpMain();
    // No row lines between the list header and the next control (1015) means the list was emptied.
    EXPECT_TRUE(contains(dump, "Out num | Status\"\n1015 button")) << "no rows\n" << dump;
    EXPECT_TRUE(contains(dump, "1017 static enabled \"-\"\n")) << dump;
    ASSERT_EQ(ctl({"sim", "QOR000", "master-fault", "transmission-power-low", "off"}).status, 0);
    s->send("sleep 300");  // the list stays empty though the fault has gone
    dump = s->dumpMain();
    EXPECT_TRUE(contains(dump, "Out num | Status\"\n1015 button")) << "no rows\n" << dump;
    // Only a button press, here 1005, restarts monitoring and refills the list.
    s->send("click 1005\nwait-for 1000 VXQ-DI04-A0\nwait-for 1018 0");
    dump = s->dumpMain();
    EXPECT_TRUE(contains(dump, "  [*0] 0 | 10 | 16 | VXQ-DO16-A2 | Out | 0 | 16 | ")) << dump;
    s->send("click 1013");
    std::string rest, err;
    EXPECT_EQ(s->finish(&rest, &err), 0) << err;
}

TEST_F(DiagProgram, MonitorAreaFollowsTheInputs) {
    startSmallBus();
    auto s = session();
    ASSERT_TRUE(s);
    s->send("wait-for 1018 0\nselect 1000 2\nwait-for 1018 388");
    s->dumpMain();
    for (const char* value : {"0x5", "0xa", "0xf"}) {
        ASSERT_EQ(ctl({"sim", "QOR000", "set-input", "0x200", value}).status, 0);
        // value + 2 skips the 0x prefix, so 0x5, 0xa and 0xf are expected in 1011 as 5, a and f.
        s->send(std::string("wait-for 1011 ") + (value + 2));
        const std::string dump = s->dumpMain();
        EXPECT_TRUE(contains(dump, std::string("1011 static enabled \"") + (value + 2) + "\"\n"))
            << dump;
    }
    s->send("key escape\nkey enter\nclick 1013");
    std::string rest, err;
    EXPECT_EQ(s->finish(&rest, &err), 0) << err;
}

TEST_F(DiagProgram, ParameterDialogReadsWritesAndReportsFailures) {
    startSmallBus();
    // The hardware error on 0x030 is set before the session so the second dialog finds that slave
    // unreadable.
    ASSERT_EQ(ctl({"sim", "QOR000", "slave-fault", "0x030", "hardware-error", "on"}).status, 0);
    auto s = session();
    ASSERT_TRUE(s);
    // 0x010: all 19 parameters; write one in range, one outside its range, one
    // outside 16 bits.
    s->send("wait-for 1018 0\nclick 1015");
    // Reads dumps until the dialog's Write button 1021 shows as enabled, so the parameter list has
    // been read.
    std::string dump = s->dumpUntil("1020 button", "1021 button enabled");
    EXPECT_TRUE(contains(dump, "window 135 \"Slave unit parameter settings\"\n-1")) << dump;
    // In this window 1018 holds the slave ID (10) and 1019 its address (16).
    EXPECT_TRUE(contains(dump,
                         "1018 static enabled \"10\"\n-1 static enabled \"Address:\"\n"
                         "1019 static enabled \"16\"\n"))
        << dump;
    // Parameter 1 holds 3 from the bus file's params, and every parameter not given there reads 0;
    // the 19 rows are indexed 0 to 18 and numbered 1 to 19.
    EXPECT_TRUE(contains(dump, "  [*0] 1 | 3\n  [1] 2 | 0\n")) << dump;
    EXPECT_TRUE(contains(dump, "  [18] 19 | 0\n-1")) << dump;
    EXPECT_TRUE(contains(dump, "1022 static enabled \"1\"\n1023 edit enabled \"3\"\n")) << dump;
    // 7 lies within param_ranges [0, 15] and is written without a box; 99 lies outside it and
    // brings the range box.
    s->send("type 1023 7\nclick 1021\ntype 1023 99\nclick 1021");
    EXPECT_EQ(
        s->readUntil("box "),
        "box error \"Diagnosis Program\" \"Slave parameter value is outside the set range\"\n");
    // 65536 is one past the 16-bit maximum and is refused with a different message before any
    // range check.
    s->send("answer ok\ntype 1023 65536\nclick 1021");
    EXPECT_EQ(s->readUntil("box "),
              "box error \"Diagnosis Program\" \"Parameters is outside the set range\"\n");
    s->send("answer ok\nkey enter\nkey escape\ndump");
    dump = s->readUntil("1020 button");
    // The list read again after the writes shows 7, so only the in-range write reached the slave.
    EXPECT_TRUE(contains(dump, "  [*0] 1 | 7\n  [1] 2 | 0\n")) << dump;
    s->send("click 1020");
    // The refused write left its status on the slave: the list shows it once the
    // monitor thread has started again, by the list it builds or by the error
    // notice the board raises after it (which may come after the buttons are back).
    const std::string refusedRow = "  [*0] 0 | 10 | 16 | VXQ-DO16-A2 | Out | 0 | 16 | NG\n";
    dump = s->dumpUntil("1013 button", refusedRow);
    EXPECT_TRUE(contains(dump, refusedRow)) << dump;
    EXPECT_TRUE(contains(dump, "1015 button enabled")) << dump;

    // 0x030 (hardware error): none can be read; Write writes parameter 0.
    s->send("select 1000 1\nclick 1015");
    dump = s->dumpUntil("1020 button", "1021 button enabled");
    // No row lines after the header means no parameter could be read.
    EXPECT_TRUE(contains(dump, "1000 listview enabled \"Parametar No. | Value\"\n-1 static"))
        << "an empty list\n"
        << dump;
    EXPECT_TRUE(contains(dump, "1022 static enabled \"0\"\n")) << dump;
    // With nothing read, the selected number stays 0 and writing it brings the number box.
    s->send("click 1021");
    EXPECT_EQ(s->readUntil("box "),
              "box error \"Diagnosis Program\" \"Parameter number is outside the set range\"\n");
    s->send("answer ok\nclick 1020");
    // Closing the dialog restarts monitoring; the test waits for 1013 to be enabled again before
    // closing.
    s->dumpUntil("1013 button", "1013 button enabled");
    s->send("click 1013");
    std::string rest, err;
    EXPECT_EQ(s->finish(&rest, &err), 0) << err;
}

TEST_F(DiagProgram, AutoDetectionAsksFirstAndCancelLeavesTheListAsItWas) {
    startSmallBus();
    auto s = session();
    ASSERT_TRUE(s);
    // The click on 1004 (auto detection) comes only after the selection of row 2 is confirmed, so
    // cancelling must restore monitoring as it was.
    s->send("wait-for 1018 0\nselect 1000 2\nwait-for 1018 388\nclick 1004");
    const std::string notice =
        "box warning \"Notice\" \"Rescan the slave unit configuration. \\nPlease close related "
        "application.\"\n";
    EXPECT_EQ(s->readUntil("box "), notice);
    s->send("answer cancel");
    std::string dump = s->dumpUntil("1013 button", "1013 button enabled");
    // Both the first and the last of the four rows must still be there after the cancel.
    EXPECT_TRUE(contains(dump, "  [*0] 0 | 10 | ")) << "row 0 monitored again\n" << dump;
    EXPECT_TRUE(contains(dump, "  [3] 3 | 230 | ")) << "the list as it was\n" << dump;

    // After 0x200 leaves the bus, a confirmed rescan must drop its row, leaving 3 rows.
    ASSERT_EQ(ctl({"sim", "QOR000", "remove-slave", "0x200"}).status, 0);
    s->send("click 1004");
    EXPECT_EQ(s->readUntil("box "), notice);
    s->send("answer ok");
    dump = s->dumpUntil("1013 button", "1013 button enabled");
    EXPECT_TRUE(contains(dump, "1006 static enabled \"3\"\n")) << dump;
    EXPECT_FALSE(contains(dump, "VXQ-DI04-A0")) << "0x200 is gone\n" << dump;
    s->send("click 1013");
    std::string rest, err;
    EXPECT_EQ(s->finish(&rest, &err), 0) << err;
}

}  // namespace
}  // namespace vexa::test
