// VexaInitSet's dialog on the headless backend with a library stand-in: opening,
// Setup, Restore, Device reset and Exit, the failures each reports, and both languages.
#include <gtest/gtest.h>

#include "VexaInitSet/init_set_dlg.h"
#include "VexaInitSet/resources.h"
#include "tests/tools/fake_library.h"
#include "tests/ui/headless_session.h"

namespace vexa::test {
namespace {

using initset::CVexaInitSetApp;

class InitSet : public ::testing::Test {
protected:
    void SetUp() override {
        fake().reset();
        fake().boards = {{"QOR000", "Q4M6-R03"}};
        fake().boardIds = {{"QOR000", "3"}};
    }
    static FakeLibrary& fake() { return FakeLibrary::instance(); }

    // Runs the tool with `arguments` under `script`; the calls made after the device
    // list was built (that is, from the QorInit of the chosen board on).
    struct Run {
        int status;
        std::string out;
        std::string failure;
        std::vector<std::string> calls;
    };
    // Each call uses a fresh headless session and tool, but the fake's settings and call log
    // persist between runs in a test unless the test clears or resets them.
    Run run(const std::string& script, std::vector<std::string> arguments = {"QOR000"}) {
        HeadlessSession s(script);
        s.app->setTitle("VexaInitSet");
        CVexaInitSetApp app(FakeLibrary::api(), std::move(arguments), FakeLibrary::boardIdLookup());
        Run r;
        r.status = app.run(*s.app);
        r.out = s.out.str();
        r.failure = s.failure();
        // The list was built with QorInit/QorExit per board; keep what followed.
        auto& calls = fake().calls;
        size_t from = 0;
        // Finds the last QorExit. For example, {"QorInit QOR000", "QorExit 1", "QorInit QOR000",
        // "QorGetInitMode 1"} gives from = 2, so the last two calls are kept. With no QorExit at
        // all, every call is kept.
        for (size_t i = 0; i < calls.size(); ++i) {
            if (calls[i].rfind("QorExit", 0) == 0) {
                from = i + 1;
            }
        }
        // The cast gives the iterator offset a signed type.
        r.calls.assign(calls.begin() + static_cast<long>(from), calls.end());
        return r;
    }
};

TEST_F(InitSet, OpeningShowsTheBoardAndTheSettingsItReports) {
    // mode[0], mode[2] and mode[4] are the values behind combos 1001, 1002 and 1003. 16 shows as
    // "0010", because the item texts show the value in hex.
    fake().mode[0] = 2;
    fake().mode[2] = 16;
    fake().mode[4] = 1;
    Run r = run("dump\nclick 1009\n");
    EXPECT_EQ(r.failure, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("window 102 \"OVT-QOR(WDM) Init setting tool\"\n"), std::string::npos);
    EXPECT_NE(r.out.find("1007 static enabled \"QOR000\"\n"), std::string::npos);
    EXPECT_NE(r.out.find("1008 static enabled \"Q4M6-R03\"\n"), std::string::npos);
    EXPECT_NE(r.out.find("1001 combo enabled \"0002：IN128, OUT128\"\n"), std::string::npos);
    EXPECT_NE(r.out.find("1002 combo enabled \"0010：Double check all BIT, Word\"\n"),
              std::string::npos);
    EXPECT_NE(r.out.find("1003 combo enabled \"1：Output not change\"\n"), std::string::npos);
    EXPECT_NE(r.out.find("1005 button enabled \"Restore\\ninital value\"\n"), std::string::npos);
    // The board at index 0 opens with id 1, and the settings are read once on opening.
    EXPECT_EQ(r.calls, (std::vector<std::string>{"QorInit QOR000", "QorGetInitMode 1"}));
}

TEST_F(InitSet, SetupWritesTheCombosAndTheHiddenSettingsAsRead) {
    fake().mode[1] = 1;  // start-up operating mode
    fake().mode[3] = 1;  // automatic error recovery
    // With no combo changed, Setup writes back the five values as read and then two zeros. These
    // are the fake's defaults 3 1 0 1 0.
    Run unchanged = run("click 1004\nclick 1009\n");
    EXPECT_EQ(unchanged.out, "");  // no message on success
    EXPECT_EQ(unchanged.calls.back(), "QorSetInitMode 1: 3 1 0 1 0 0 0");

    fake().calls.clear();
    Run changed = run("select 1001 2\nselect 1002 16\nselect 1003 1\nclick 1004\nclick 1009\n");
    // The second QorGetInitMode is the read Setup makes before writing. In "2 1 16 1 1", positions
    // one, three and five come from the combos, and the two hidden values are passed through as
    // read (1 and 1).
    EXPECT_EQ(changed.calls,
              (std::vector<std::string>{"QorInit QOR000", "QorGetInitMode 1", "QorGetInitMode 1",
                                        "QorSetInitMode 1: 2 1 16 1 1 0 0"}));
}

TEST_F(InitSet, RestoreAsksThenWritesTheDefaults) {
    fake().mode[0] = 1;
    fake().mode[2] = 5;
    fake().mode[4] = 1;
    // The first answer answers Restore's question. After cancel, the combos still show what was
    // read (1 as "0001") and nothing is written.
    Run cancelled = run("click 1005\nanswer cancel\ndump\nclick 1009\n");
    EXPECT_EQ(cancelled.out.substr(0, cancelled.out.find('\n')),
              "box question \"VexaInitSet\" \"May I return it to defaults?\"");
    EXPECT_NE(cancelled.out.find("1001 combo enabled \"0001：IN64, OUT64\""), std::string::npos);
    EXPECT_EQ(cancelled.calls, (std::vector<std::string>{"QorInit QOR000", "QorGetInitMode 1"}));

    fake().calls.clear();
    // After ok, the defaults 3, 0 and 0 are shown and written, whatever had been read before.
    Run restored = run("click 1005\nanswer ok\ndump\nclick 1009\n");
    EXPECT_NE(restored.out.find("1001 combo enabled \"0003：IN256, OUT256\""), std::string::npos);
    EXPECT_NE(restored.out.find("1002 combo enabled \"0000：All a Bit double check\""),
              std::string::npos);
    EXPECT_NE(restored.out.find("1003 combo enabled \"0：Output 0 clear\""), std::string::npos);
    EXPECT_EQ(restored.calls.back(), "QorSetInitMode 1: 3 1 0 1 0 0 0");
}

TEST_F(InitSet, DeviceResetAsksResetsAndReports) {
    Run cancelled = run("click 1006\nanswer cancel\nclick 1009\n");
    EXPECT_EQ(cancelled.calls, (std::vector<std::string>{"QorInit QOR000", "QorGetInitMode 1"}));

    fake().calls.clear();
    // Two answers are needed: one for the confirmation question and one for the completion
    // warning.
    Run reset = run("click 1006\nanswer ok\nanswer ok\nclick 1009\n");
    EXPECT_EQ(reset.out,
              "box question \"VexaInitSet\" \"May I reset a device?\\nWhen resetting a device, "
              "please confirm that input/output on the QORNET side isn't working.\"\n"
              "box warning \"VexaInitSet\" \"Processing has been completed.\"\n");
    EXPECT_EQ(reset.calls.back(), "QorCpuReset 1");

    fake().resetResult = QOR_ERR_TIMEOUT;
    Run failed = run("click 1006\nanswer ok\nanswer ok\nclick 1009\n");
    // QOR_ERR_TIMEOUT is 21000, and the fake's errorString returns "text of 21000". Cutting the
    // output after the first line drops the question box.
    EXPECT_EQ(failed.out.substr(failed.out.find('\n') + 1),
              "box error \"VexaInitSet\" \"QorCpuReset : 21000 : text of 21000\"\n");
}

TEST_F(InitSet, FailedWritesAndReadsAreReported) {
    fake().setResult = QOR_ERR_TIMEOUT;
    // Setup fails, and then Restore asks and fails too. Each "answer ok" closes one of the three
    // boxes, and the output must contain exactly those boxes.
    Run setup = run("click 1004\nanswer ok\nclick 1005\nanswer ok\nanswer ok\nclick 1009\n");
    EXPECT_EQ(setup.out,
              "box error \"VexaInitSet\" \"QorSetInitMode : 21000 : text of 21000\"\n"
              "box question \"VexaInitSet\" \"May I return it to defaults?\"\n"
              "box error \"VexaInitSet\" \"QorSetInitMode : 21000 : text of 21000\"\n");

    // The read before a write fails: nothing is written and the failure is shown.
    fake().reset();
    fake().boards = {{"QOR000", "Q4M6-R03"}};
    fake().getResult = QOR_ERR_MASTER;
    Run read = run("dump\nclick 1004\nanswer ok\nclick 1009\n");
    EXPECT_NE(read.out.find("1001 combo enabled \"\""), std::string::npos);  // nothing selected
    EXPECT_NE(read.out.find("box error \"VexaInitSet\" \"QorGetInitMode : 20500 : text of 20500\""),
              std::string::npos);
    // No write is attempted after the failed read, whatever the script clicks.
    for (const auto& call : read.calls) {
        EXPECT_EQ(call.find("QorSetInitMode"), std::string::npos);
    }
}

TEST_F(InitSet, FailedOpenIsReportedAndTheDialogStaysWithoutSettings) {
    // Started with a name that is not in the list: QorInit gets the empty name.
    Run open = run("answer ok\ndump\nclick 1004\nanswer ok\nclick 1009\n", {"QOR009"});
    EXPECT_EQ(open.failure, "");
    EXPECT_EQ(open.out.substr(0, open.out.find('\n')),
              "box error \"VexaInitSet\" \"QorInit : 10003 : text of 10003\"");
    EXPECT_NE(open.out.find("box error \"VexaInitSet\" \"QorGetInitMode : 10001 : text of 10001\""),
              std::string::npos);
    EXPECT_NE(open.out.find("1007 static enabled \"\""), std::string::npos);
    EXPECT_NE(open.out.find("1001 combo enabled \"\""), std::string::npos);
    // Setup then passes the identifier QorInit left (0), and the library refuses it.
    EXPECT_EQ(open.calls[0], "QorInit ");
    EXPECT_EQ(open.calls[1], "QorGetInitMode 0");
}

TEST_F(InitSet, NoBoardOrCancelledChoiceEndsTheTool) {
    // QorQueryDeviceName fails for the only board, so the tool finds no usable device. It shows
    // the no-device box and still exits with 0.
    fake().boards = {{"QOR000", "Q4M6-R03", QOR_ERR_IN_USE}};
    Run none = run("answer ok\n");
    EXPECT_EQ(
        none.out,
        "box none \"QOR Initial setting tool\" \"No device is installed into the registry.\"\n");
    EXPECT_EQ(none.failure, "");
    EXPECT_EQ(none.status, 0);

    fake().reset();
    fake().boards = {{"QOR000", "Q4M6-R03"}};
    // With no arguments the selection dialog appears, and the script closes it with button 2
    // instead of choosing a board.
    Run cancelled = run("click 2\n", {});
    EXPECT_EQ(cancelled.failure, "");
    EXPECT_TRUE(cancelled.calls.empty());  // no QorInit
}

TEST_F(InitSet, NamesAsLongAsTheLibraryKeepsThemAreShownAndOpenedWhole) {
    // The fake copies names with snprintf into QOR_DEVICE_NAME_SIZE bytes. 99 characters therefore
    // arrive whole only while that size is above 99.
    const std::string name(99, 'N');
    const std::string model(99, 'M');
    fake().boards = {{name, model}};
    Run r = run("dump\nclick 1009\n", {name});
    EXPECT_EQ(r.failure, "");
    EXPECT_NE(r.out.find("1007 static enabled \"" + name + "\"\n"), std::string::npos);
    EXPECT_NE(r.out.find("1008 static enabled \"" + model + "\"\n"), std::string::npos);
    EXPECT_EQ(r.calls.front(), "QorInit " + name);
}

TEST_F(InitSet, JapaneseTextsAndItems) {
    ScopedLocale locale("ja_JP.UTF-8");
    // 10 selects item "000A". In the dump, "[*n]" marks the selected item and "[n]" marks any
    // other, so item 0 of combo 1002 is listed without the star.
    fake().mode[2] = 10;
    Run r = run("dump\nclick 1006\nanswer cancel\nclick 1009\n");
    EXPECT_NE(r.out.find("window 102 \"OVT-QOR(WDM) 初期設定ツール\""), std::string::npos);
    for (const char* text :
         {"-1 static enabled \"【デバイス情報】\"", "-1 static enabled \"デバイス:\"",
          "-1 static enabled \"デバイス名称:\"", "-1 static enabled \"【設定】\"",
          "-1 static enabled \"伝送点数:\"", "-1 static enabled \"2重照合モード:\"",
          "-1 static enabled \"WDT出力クリア:\"", "1004 button enabled \"設定\"",
          "1005 button enabled \"初期値に戻す\"", "-1 static enabled \"【その他】\"",
          "1006 button enabled \"デバイスリセット\"", "1009 button enabled \"終了\"",
          "1001 combo enabled \"0003：入力256、出力256\"",
          "1002 combo enabled \"000A：10Word目までWord、残りをBitで２重照合を行う\"",
          "  [0] 0000：全点数、Bitを2重照合", "  [16] 0010：全点数、Wordの２重照合を行う",
          "  [*0] 0：出力値を0クリア", "  [1] 1：出力値を変更しない",
          "box question \"VexaInitSet\" "
          "\"デバイスをリセットしてよろしいですか?\\nデバイスをリセットする"
          "場合、QORNET側の入出力が動作中でないことを確認してください。\""}) {
        EXPECT_NE(r.out.find(text), std::string::npos) << text;
    }
}

TEST(InitSetItems, TheListsHoldTheirItemsInValueOrder) {
    // Item n holds value n: for example, check mode [9] is "0009" and [15] is "000F". Check mode
    // has 17 items, ending with 0010 as used by the other tests. Points starts at "0000" with
    // IN32, OUT32.
    EXPECT_EQ(initset::pointsItems(false).size(), 4u);
    EXPECT_EQ(initset::checkModeItems(false).size(), 17u);
    EXPECT_EQ(initset::wdtOutputItems(false).size(), 2u);
    EXPECT_EQ(initset::checkModeItems(true)[1], "0001：1Word目までWord、残りをBitで２重照合を行う");
    EXPECT_EQ(initset::checkModeItems(true)[9], "0009：9Word目までWord、残りをBitで２重照合を行う");
    EXPECT_EQ(initset::checkModeItems(true)[15],
              "000F：15Word目までWord、残りをBitで２重照合を行う");
    EXPECT_EQ(initset::checkModeItems(false)[9], "0009：9 Word, Word, other bit double check");
    EXPECT_EQ(initset::pointsItems(false)[0], "0000：IN32,OUT32");
}

}  // namespace
}  // namespace vexa::test
