// VexaInitSet changes the simulated board's start-up settings, restores their
// defaults and resets its bus processor; a later run shows what the board keeps.
#include "tests/tools/initset_process.h"

namespace vexa::test {
namespace {

// The three settings a run of the tool shows, as its dump prints the combos.
std::string shown(const std::string& dump) {
    std::string out;
    for (const char* id : {"1001 combo", "1002 combo", "1003 combo"}) {
        const size_t at = dump.find(id);
        out +=
            at == std::string::npos ? std::string("?") : dump.substr(at, dump.find('\n', at) - at);
        out += '\n';
    }
    return out;
}

TEST_F(InitSetProcess, SetupRestoreAndDeviceResetWorkOnTheSimulatedBoard) {
    startHost();
    Run setup =
        run("select 1001 2\nselect 1002 16\nselect 1003 1\nclick 1004\nclick 1009\n", {"QOR000"});
    EXPECT_EQ(setup.status, 0) << setup.err;
    EXPECT_EQ(setup.out, "");  // no box: nothing failed

    Run after = run("dump\nclick 1009\n", {"QOR000"});
    EXPECT_EQ(shown(after.out),
              "1001 combo enabled \"0002：IN128, OUT128\"\n"
              "1002 combo enabled \"0010：Double check all BIT, Word\"\n"
              "1003 combo enabled \"1：Output not change\"\n");

    Run reset = run("click 1006\nanswer ok\nanswer ok\nclick 1009\n", {"QOR000"});
    EXPECT_EQ(reset.status, 0) << reset.err;
    EXPECT_TRUE(
        contains(reset.out, "box warning \"VexaInitSet\" \"Processing has been completed.\"\n"))
        << reset.out;

    Run restore = run("click 1005\nanswer ok\nclick 1009\n", {"QOR000"});
    EXPECT_EQ(restore.out, "box question \"VexaInitSet\" \"May I return it to defaults?\"\n");
    Run restored = run("dump\nclick 1009\n", {"QOR000"});
    EXPECT_EQ(shown(restored.out),
              "1001 combo enabled \"0003：IN256, OUT256\"\n"
              "1002 combo enabled \"0000：All a Bit double check\"\n"
              "1003 combo enabled \"0：Output 0 clear\"\n");
}

}  // namespace
}  // namespace vexa::test
