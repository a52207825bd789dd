// VexaInitSet against vexa-devhost with a simulated board, driven by script: the
// selection dialog lists the board, the main dialog shows it, failures to open
// are reported in both languages, and without a board the tool says so and ends.
#include "tests/tools/initset_process.h"

namespace vexa::test {
namespace {

TEST_F(InitSetProcess, SelectionDialogListsTheSimulatedBoardAndTheDialogShowsIt) {
    startHost();
    Run r = run("dump\nclick 1\ndump\nclick 1009\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(contains(r.out, "window 130 \"Device selcect\"\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "1000 listview enabled \"Device Name | Board Name | Board ID\"\n"));
    EXPECT_TRUE(contains(r.out, "  [*0] QOR000 | Q4M6-R03 | ")) << r.out;
    EXPECT_TRUE(contains(r.out, "window 102 \"OVT-QOR(WDM) Init setting tool\"\n"));
    EXPECT_TRUE(contains(r.out, "1007 static enabled \"QOR000\"\n"));
    EXPECT_TRUE(contains(r.out, "1008 static enabled \"Q4M6-R03\"\n"));
}

// In a Shift JIS locale (code page 932) both programs find the board, from the
// selection dialog and by the name on the command line.
TEST_F(InitSetProcess, ShiftJisLocaleFindsTheBoard) {
    startHost();
    for (const bool inRoot : {false, true}) {
        SCOPED_TRACE(inRoot ? "root" : "bin");
        Run r = run("dump\nclick 1\ndump\nclick 1009\n", {}, "ja_JP.SJIS", inRoot);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(contains(r.out, "  [*0] QOR000 | Q4M6-R03 | ")) << r.out;
        EXPECT_TRUE(contains(r.out, "1007 static enabled \"QOR000\"\n")) << r.out;
        r = run("dump\nclick 1009\n", {"QOR000"}, "ja_JP.SJIS", inRoot);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(contains(r.out, "1007 static enabled \"QOR000\"\n")) << r.out;
        EXPECT_TRUE(contains(r.out, "1008 static enabled \"Q4M6-R03\"\n")) << r.out;
    }
}

// A name that names no listed board leaves the selection empty; the library's
// QorInit of the empty name fails to open the free slot it matches (10003).
TEST_F(InitSetProcess, UnknownNameShowsTheOpenFailureInBothLanguagesFromBothPrograms) {
    startHost();
    struct Case {
        const char* locale;
        bool inRoot;
        const char* box;
    };
    const Case cases[] = {
        {"C", false,
         "box error \"VexaInitSet\" \"QorInit : 10003 : Failed in the creation of the file\"\n"},
        {"C", true,
         "box error \"VexaInitSet\" \"QorInit : 10003 : Failed in the creation of the file\"\n"},
        {"ja_JP.UTF-8", false,
         "box error \"VexaInitSet\" \"QorInit : 10003 : ファイルの作成に失敗しました\"\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.locale) + (c.inRoot ? " root" : " bin"));
        Run r = run("answer ok\ndump\nclick 1009\n", {"QOR009"}, c.locale, c.inRoot);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1), c.box);
        EXPECT_TRUE(contains(r.out, "1007 static enabled \"\"\n")) << r.out;
    }
}

TEST_F(InitSetProcess, NoBoardEndsWithTheNoDeviceBox) {
    Run none = run("answer ok\n", {"QOR000"});
    EXPECT_EQ(none.status, 0) << none.err;
    EXPECT_EQ(
        none.out,
        "box none \"QOR Initial setting tool\" \"No device is installed into the registry.\"\n");
    Run japanese = run("answer ok\n", {}, "ja_JP.UTF-8");
    EXPECT_EQ(japanese.status, 0) << japanese.err;
    EXPECT_EQ(japanese.out,
              "box none \"QOR Initial setting tool\" "
              "\"デバイスが登録されていないため、設定ツールを実行できません。\"\n");
}

}  // namespace
}  // namespace vexa::test
