// The simulator's control input through a running vexa-devhost: bad slave texts and
// bus files give their one error line, and a running host keeps serving.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "tests/support/host_fixture.h"

namespace vexa {
namespace {

using test::HostProcess;
using test::TempRoot;

// Returns the whole file as one string. A file that cannot be opened gives an empty string.
std::string fileText(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(SimControlProcess, BadSlaveTextsAreOneErrorLineAndTheHostKeepsRunning) {
    TempRoot root;
    auto host =
        HostProcess::start(root.path(), {"--driver", test::testDriverPath(), "--board", "sim"});
    ASSERT_TRUE(host) << host.error();
    // Every ctl run of this host appends its standard error to this file.
    const std::string stderrFile = root.path() + "/ctl-stderr.log";
    struct Case {
        std::string json;
        std::string error;
    };
    // Each text must fail with status 2 and exactly this one line. The byte offsets are those the
    // parser reports for the text as written.
    const Case cases[] = {
        {R"({"id": 1e400, "kind": "input", "points": 4, "model": 1})",
         "slave: not valid JSON (number 1e400 too large, at byte 12)\n"},
        {R"({"id": "0x250", "kind": "input", "points": -1e999, "model": 1})",
         "slave: not valid JSON (number -1e999 too large, at byte 49)\n"},
        // Underflows to 0.0: a number, but not an integer.
        {R"({"id": "0x250", "kind": "input", "points": 4, "model": 1e-400})",
         "slave.model: must be a number 0-65535\n"},
        {R"({"id": "0x250", "kind": "input", "points": 4)", "slave: not valid JSON (at byte 45)\n"},
    };
    std::size_t seen = 0;  // the file collects the stderr of every ctl run
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        auto r = (*host)->ctl({"sim", "0", "add-slave", c.json});
        EXPECT_EQ(r.status, 2);
        const std::string all = fileText(stderrFile);
        // std::min keeps the start inside the string, so a file that came back shorter yields an
        // empty string instead of throwing out_of_range.
        const std::string err = all.substr(std::min(seen, all.size()));
        seen = all.size();
        EXPECT_EQ(err, c.error);
        // After each refused text, the host must still answer an ordinary command.
        EXPECT_EQ((*host)->ctl({"sim", "0", "dump"}).status, 0) << "the host still answers";
    }
    // After all the failures, the same slave written well formed is accepted.
    auto added = (*host)->ctl(
        {"sim", "0", "add-slave", R"({"id": "0x250", "kind": "input", "points": 4, "model": 1})"});
    EXPECT_EQ(added.status, 0);
    EXPECT_EQ(added.out, "ok\n");
    EXPECT_EQ((*host)->stop(), 0) << (*host)->stderrText();
}

TEST(SimControlProcess, BusFileWithANumberTooLargeIsRefusedWithOneLine) {
    TempRoot root;
    const std::string bus = root.path() + "/bus.json";
    // The temporary stream flushes and closes at the end of the statement, so the file is complete
    // before the host reads it.
    std::ofstream(bus) << R"({"board_id": -1e999, "slaves": []})";
    const std::string stderrFile = root.path() + "/host-stderr.log";
    // The host is started directly rather than as a HostProcess, because it is expected to refuse
    // the bus file and exit with status 2.
    auto r = test::runProgram(
        test::devhostPath(),
        {"--root", root.path(), "--driver", test::testDriverPath(), "--board", "sim:" + bus},
        stderrFile);
    EXPECT_EQ(r.status, 2);
    // The one line nests the option as given, then the file path, then the parser's message.
    EXPECT_EQ(fileText(stderrFile), "vexa-devhost: --board sim:" + bus + ": " + bus +
                                        ": not valid JSON (number -1e999 too large, at byte 19)\n");
}

}  // namespace
}  // namespace vexa
