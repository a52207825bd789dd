// Driving a tool by script, across processes: the demo tool run with
// VEXA_UI=headless and a script file or standard input; its output, its own exit
// status, and status 3 with the step and reason on standard error when a step fails.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/host_fixture.h"

namespace vexa::test {
namespace {

// Each test gets its own temporary directory, holding its script files and the child's captured
// standard error.
class ScriptProcess : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X's in place, so pattern holds the created path afterwards.
        char pattern[] = "/tmp/vexa-ui-script-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    // Removes the scripts and stderr.txt together with the directory.
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string write(const std::string& name, const std::string& text) {
        const std::string path = dir_ + "/" + name;
        // The temporary stream is flushed and closed at the end of the statement, before the tool
        // reads the file.
        std::ofstream(path) << text;
        return path;
    }

    // Runs `env ENV... ui_demo_tool`; fills err with its standard error.
    ProgramResult run(const std::vector<std::string>& env) {
        // The env arguments come before the tool's path, so /usr/bin/env sets or, with -u, removes
        // those variables and then runs the tool.
        std::vector<std::string> args = env;
        args.push_back(VEXA_UI_DEMO_TOOL);
        // The child's standard error goes to a file that each run overwrites; it is read back into
        // err for the checks.
        ProgramResult r = runProgram("/usr/bin/env", args, dir_ + "/stderr.txt");
        std::ifstream in(dir_ + "/stderr.txt");
        std::ostringstream text;
        text << in.rdbuf();
        err = text.str();
        return r;
    }

    std::string dir_;
    std::string err;
};

// The box caption here is the tool's own title, "ui_demo_tool", not the "Demo" that
// HeadlessSession sets. Because Shell was the last button clicked, "key enter" presses it again,
// so the open and start lines appear twice.
TEST_F(ScriptProcess, ScriptFileDrivesTheToolAndItsStatusIsTheTools) {
    const std::string script = write("steps.txt",
                                     "# copy a text, ask, let a worker count\n"
                                     "type 301 \"two  words\"\n"
                                     "click 302\n"
                                     "wait-for 303 \"copy:two  words\"\n"
                                     "click 308\n"
                                     "answer no\n"
                                     "click 311\n"
                                     "wait-for 303 error-status:7\n"
                                     "click 310\n"
                                     "key enter   # the focused button: Shell again\n"
                                     "click 1\n");
    ProgramResult r = run({"VEXA_UI=headless", "VEXA_UI_SCRIPT=" + script});
    // 11 is 10 plus the OK result, per the tool's exit status.
    EXPECT_EQ(r.status, 11) << err;  // 10 + IDOK
    EXPECT_EQ(err, "");
    EXPECT_EQ(r.out,
              "box question \"ui_demo_tool\" \"Really?\"\n"
              "open \"/tmp/REPORT.TXT\"\n"
              "start \"VexaDiag.exe\" \"QOR000\"\n"
              "open \"/tmp/REPORT.TXT\"\n"
              "start \"VexaDiag.exe\" \"QOR000\"\n");
}

TEST_F(ScriptProcess, StandardInputIsAScriptToo) {
    // "-" makes the tool read its script from standard input, here fed by printf through the
    // shell.
    ProgramResult r = runProgram(
        "/bin/sh",
        {"-c", std::string("printf 'dump\\nclick 2\\n' | VEXA_UI=headless VEXA_UI_SCRIPT=- ") +
                   VEXA_UI_DEMO_TOOL});
    EXPECT_EQ(r.status, 12);  // 10 + IDCANCEL
    // rfind from position 0 checks only that the output starts with the dump's window line.
    EXPECT_EQ(r.out.rfind("window 200 \"Demo\"\n", 0), 0u) << r.out;
}

TEST_F(ScriptProcess, FailedStepEndsTheToolWithStatus3AndSaysWhy) {
    const std::string script = write("steps.txt", "dump\nselect 306 1\nclick 313\nclick 1\n");
    ProgramResult r = run({"VEXA_UI=headless", "VEXA_UI_SCRIPT=" + script});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(err, "VEXA_UI_SCRIPT line 3: click 313: control 313 is disabled\n");
}

TEST_F(ScriptProcess, ScriptThatEndsWithTheWindowOpenFails) {
    ProgramResult r = run({"VEXA_UI=headless", "VEXA_UI_SCRIPT=" + write("s", "dump\n")});
    EXPECT_EQ(r.status, 3);
    EXPECT_NE(err.find("the script ended while window 200 \"Demo\" is open"), std::string::npos)
        << err;
}

TEST_F(ScriptProcess, StepsLeftWhenTheToolEndsFailIt) {
    ProgramResult r =
        run({"VEXA_UI=headless", "VEXA_UI_SCRIPT=" + write("s", "click 1\n\ndump\nclick 2\n")});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(err, "VEXA_UI_SCRIPT line 3: dump: the tool ended before this step\n");
    // Blank lines and comments left are no steps.
    ProgramResult ok =
        run({"VEXA_UI=headless", "VEXA_UI_SCRIPT=" + write("t", "click 1\n# end\n\n")});
    EXPECT_EQ(ok.status, 11) << err;
}

TEST_F(ScriptProcess, UnreadableScriptAndUnknownBackendAndNoDisplayAreReported) {
    ProgramResult missing = run({"VEXA_UI=headless", "VEXA_UI_SCRIPT=" + dir_ + "/none.txt"});
    EXPECT_EQ(missing.status, 3);
    EXPECT_NE(err.find("VEXA_UI_SCRIPT: cannot read"), std::string::npos) << err;

    ProgramResult directory = run({"VEXA_UI=headless", "VEXA_UI_SCRIPT=" + dir_});
    EXPECT_EQ(directory.status, 3);
    EXPECT_NE(err.find("VEXA_UI_SCRIPT: " + dir_ + " is a directory\n"), std::string::npos) << err;

    // A backend name that is not known, and a display backend with no display, exit with status 2
    // rather than the script status 3.
    ProgramResult unknown = run({"VEXA_UI=curses"});
    EXPECT_EQ(unknown.status, 2);
    EXPECT_NE(err.find("VEXA_UI: unknown value \"curses\""), std::string::npos) << err;

    // -u removes both display variables from the tool's environment, so the display backend has no
    // display to open.
    ProgramResult noDisplay = run({"-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "VEXA_UI=wx"});
    EXPECT_EQ(noDisplay.status, 2);
    EXPECT_NE(err.find("ui_demo_tool: cannot open the display"), std::string::npos) << err;
}

}  // namespace
}  // namespace vexa::test
