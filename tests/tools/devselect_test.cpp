// The device list, FindBoardId, the choice at start-up and CDlgDevSelect (headless).
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "devselect/board_id.h"
#include "devselect/device_list.h"
#include "devselect/dlg_dev_select.h"
#include "devselect/startup_choice.h"
#include "platform/registry/registry_store.h"
#include "platform/win32/registry/registry.h"
#include "tests/tools/fake_library.h"
#include "tests/ui/headless_session.h"

namespace vexa::test {
namespace {

using devselect::DeviceList;

// Each call clears the fake library, so the call log and board table hold only this build's
// activity; the board-id lookup knows only "QOR001", whose id is "17", so every other board gets
// no id text.
DeviceList build(const std::vector<FakeBoard>& boards) {
    FakeLibrary::instance().reset();
    FakeLibrary::instance().boards = boards;
    FakeLibrary::instance().boardIds = {{"QOR001", "17"}};
    DeviceList list;
    devselect::BuildDeviceList(list, FakeLibrary::api().devices, FakeLibrary::boardIdLookup());
    return list;
}

// Collects the device names of the first `count` entries in order, so comparing with a vector
// checks the count and the order together.
std::vector<std::string> names(const DeviceList& list) {
    std::vector<std::string> out;
    for (std::uint32_t i = 0; i < list.count; ++i) {
        out.push_back(list.entries[i].deviceName);
    }
    return out;
}

// `name` becomes the test's name suffix and must be unique and use only letters, digits and
// underscores; `boards` is what the fake library reports and `listed` the device names expected,
// in order.
struct ListCase {
    const char* name;
    std::vector<FakeBoard> boards;
    std::vector<std::string> listed;
};

class BuildDeviceListCases : public ::testing::TestWithParam<ListCase> {};

TEST_P(BuildDeviceListCases, ListsTheBoardsThatCanBeOpened) {
    const ListCase& c = GetParam();
    const DeviceList list = build(c.boards);
    EXPECT_EQ(list.count, c.listed.size());
    EXPECT_EQ(names(list), c.listed);
}

// The cases show how each failure affects the list. A board in use is skipped and listing goes on.
// A version mismatch or a missing driver file on any board discards even boards already listed. A
// driver-call failure in the query of QOR001 keeps QOR000 and never reaches QOR002.
INSTANTIATE_TEST_SUITE_P(
    Boards, BuildDeviceListCases,
    ::testing::Values(
        ListCase{"first_in_use_is_skipped",
                 {{"QOR000", "M0", QOR_ERR_IN_USE}, {"QOR001", "M1"}},
                 {"QOR001"}},
        ListCase{"only_board_in_use", {{"QOR000", "M0", QOR_ERR_IN_USE}}, {}},
        ListCase{"open_failure_leaves_the_board_out",
                 {{"QOR000", "M0", QOR_OK, QOR_ERR_DRIVER_CALL}, {"QOR001", "M1"}},
                 {"QOR001"}},
        ListCase{"file_check_failure_empties_the_list",
                 {{"QOR000", "M0"}, {"QOR001", "M1", QOR_OK, QOR_ERR_VERSION_MISMATCH}},
                 {}},
        ListCase{"driver_file_missing_empties_the_list",
                 {{"QOR000", "M0", QOR_OK, QOR_ERR_NO_DRIVER_FILE}},
                 {}},
        ListCase{"other_query_failure_ends_the_list",
                 {{"QOR000", "M0"}, {"QOR001", "M1", QOR_ERR_DRIVER_CALL}, {"QOR002", "M2"}},
                 {"QOR000"}}),
    [](const ::testing::TestParamInfo<ListCase>& info) { return info.param.name; });

TEST(BuildDeviceList, EntriesCarryNamesModelBoardIdAndClosedBoards) {
    // 99 characters is the length the library keeps; the test checks that the copy into the entry
    // keeps them all.
    const std::string longName(99, 'N');
    const std::string longModel(99, 'M');
    // Only the first board's name matches the lookup, so entry 0 gets "17" and entry 1 must come
    // out with an empty id.
    const DeviceList list = build({{"QOR001", "Q4M6-R03"}, {longName, longModel}});
    ASSERT_EQ(list.count, 2u);
    const auto& first = list.entries[0];
    EXPECT_STREQ(first.deviceName, "QOR001");
    EXPECT_STREQ(first.boardName, "Q4M6-R03");
    EXPECT_STREQ(first.boardIdText, "17");
    // List entries carry -1 in both fields. A zeroed result has 0 there, which the dialog tests
    // use to tell the two apart.
    EXPECT_EQ(first.unused1, -1);
    EXPECT_EQ(first.unused2, -1);
    // Names as long as the library keeps them are not cut.
    EXPECT_EQ(list.entries[1].deviceName, longName);
    EXPECT_EQ(list.entries[1].boardName, longModel);
    EXPECT_STREQ(list.entries[1].boardIdText, "");  // cleared before each lookup
    // Every board opened to check it is closed again.
    EXPECT_EQ(FakeLibrary::instance().calls,
              (std::vector<std::string>{"QorInit QOR001", "QorExit 1", "QorInit " + longName,
                                        "QorExit 2"}));
}

// FindBoardId against a registry of its own, which the process's registry view uses.
class FindBoardIdTest : public ::testing::Test {
protected:
    // mkdtemp fills in the X's of `pattern` in place, so `dir_` is read from it afterwards. The
    // store writes into that directory and regUseRoot points the process's registry view at it, so
    // FindBoardId sees what `board` writes. A failed ASSERT here skips the test body.
    void SetUp() override {
        char pattern[] = "/tmp/vexa-boardid-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        auto opened = registry::Store::open(dir_);
        ASSERT_TRUE(opened);
        store_ = std::make_unique<registry::Store>(std::move(opened).value());
        ASSERT_TRUE(win32::regUseRoot(dir_).ok());
    }
    void TearDown() override {
        // The store is released before the directory holding its files is removed.
        store_.reset();
        std::filesystem::remove_all(dir_);
    }

    // Writes one subkey under the device class key, named "<class key>\<subkey>", with the values
    // in the order given; the order matters to the last-wins test.
    void board(const std::string& subkey, std::vector<registry::NamedValue> values) {
        ASSERT_TRUE(
            store_->writeKey(std::string(devselect::kDeviceClassKey) + "\\" + subkey, values));
    }
    static registry::NamedValue text(const char* name, const char* value) {
        return {name, registry::Value::sz(value)};
    }
    static registry::NamedValue category(std::uint32_t n) {
        return {"CategoryType", registry::Value::dword(n)};
    }
    // The text is seeded with "unchanged" so a result can tell an untouched output from a cleared
    // one; FindBoardId returns 0 in every case these tests use, found or not.
    std::string find(const char* name) {
        std::string id = "unchanged";
        EXPECT_EQ(devselect::FindBoardId(name, id), 0);
        return id;
    }

    std::string dir_;
    std::unique_ptr<registry::Store> store_;
};

TEST_F(FindBoardIdTest, MatchesTheDeviceNameOfABoardOfThisSystem) {
    board("0000", {category(12), text("DeviceName", "QOR000"), text("BoardID", "3")});
    board("0001", {category(13), text("DeviceName", "QOR001"), text("BoardID", "4")});
    board("0002", {category(12), text("deviceName", "QOR002"), text("BoardID", "5")});
    // A binary value whose first two bytes, 12 and 0, give 12 when read as a little-endian 16-bit
    // number; the trailing 7, 7 would give a different number if more bytes were read.
    board("0003", {{"CategoryType", registry::Value::binary({12, 0, 7, 7})},
                   text("DeviceName", "QOR003"),
                   text("BoardID", "6")});
    EXPECT_EQ(find("QOR000"), "3");
    EXPECT_EQ(find("qor000"), "unchanged");  // the text compares case-sensitively
    EXPECT_EQ(find("QOR001"), "unchanged");  // CategoryType is not 12
    EXPECT_EQ(find("QOR002"), "unchanged");  // the value's name compares case-sensitively
    EXPECT_EQ(find("QOR003"), "6");          // the first 16 bits of the data count
    EXPECT_EQ(find("QOR009"), "unchanged");
}

// In 0000, ModuleID comes after BoardID and gives "2"; in 0001, BoardID comes last and gives "4",
// so either name sets the id and the later value counts. "C" appears in two subkeys and 0003, the
// later one, gives "6".
TEST_F(FindBoardIdTest, TheValueAndTheSubkeyLastInOrderWin) {
    board("0000",
          {category(12), text("DeviceName", "A"), text("BoardID", "1"), text("ModuleID", "2")});
    board("0001",
          {category(12), text("ModuleID", "3"), text("DeviceName", "B"), text("BoardID", "4")});
    board("0002", {category(12), text("DeviceName", "C"), text("BoardID", "5")});
    board("0003", {category(12), text("DeviceName", "C"), text("BoardID", "6")});
    EXPECT_EQ(find("A"), "2");
    EXPECT_EQ(find("B"), "4");
    EXPECT_EQ(find("C"), "6");
}

TEST_F(FindBoardIdTest, LongIdsAreCutAndAMatchWithoutIdClearsTheText) {
    // Nine digits are cut to seven: "123456789" becomes "1234567".
    board("0000", {category(12), text("DeviceName", "A"), text("BoardID", "123456789")});
    board("0001", {category(12), text("DeviceName", "B")});
    EXPECT_EQ(find("A"), "1234567");
    EXPECT_EQ(find("B"), "");
}

// No subkeys are written, so the class key does not exist at all.
TEST_F(FindBoardIdTest, MissingClassKeyLeavesTheTextAlone) {
    EXPECT_EQ(find("QOR000"), "unchanged");
}

// The choice at start-up.
struct ChoiceCase {
    const char* name;
    std::vector<std::string> arguments;
    const char* script;  // what the user does in the dialog, if one is shown
    bool proceed;
    const char* model;  // of the chosen entry; "" for a zeroed one
};

class ChooseDevice : public ::testing::TestWithParam<ChoiceCase> {};

// The list holds QOR000 twice, as "first" and "third", so a search by name can be seen taking the
// last match. The script drives the dialog only in the cases that show one.
TEST_P(ChooseDevice, ByTheArgumentOrTheDialog) {
    const ChoiceCase& c = GetParam();
    const DeviceList list = build({{"QOR000", "first"}, {"QOR001", "second"}, {"QOR000", "third"}});
    HeadlessSession s(c.script);
    const devselect::StartupChoice choice =
        devselect::chooseDevice(list, c.arguments, devselect::Tool::kInitSet, nullptr);
    EXPECT_FALSE(s.failed()) << s.failure();
    EXPECT_EQ(choice.proceed, c.proceed);
    EXPECT_STREQ(choice.selected.boardName, c.model);
}

// A single argument picks its entry without a dialog. The last match wins, and no match still
// proceeds, with a zeroed entry. Two arguments, or none, show the dialog. Click 1 without a
// selection takes row 0, which starts out selected. Click 2 returns proceed false and a zeroed
// entry.
INSTANTIATE_TEST_SUITE_P(
    Start, ChooseDevice,
    ::testing::Values(ChoiceCase{"argument_last_match_wins", {"QOR000"}, "", true, "third"},
                      ChoiceCase{"argument_names_one", {"QOR001"}, "", true, "second"},
                      ChoiceCase{"argument_names_none", {"QOR009"}, "", true, ""},
                      ChoiceCase{"two_arguments_show_the_dialog",
                                 {"QOR001", "QOR000"},
                                 "select 1000 1\nclick 1\n",
                                 true,
                                 "second"},
                      ChoiceCase{"no_argument_dialog_select", {}, "click 1\n", true, "first"},
                      ChoiceCase{"no_argument_dialog_cancel", {}, "click 2\n", false, ""}),
    [](const ::testing::TestParamInfo<ChoiceCase>& info) { return info.param.name; });

// CDlgDevSelect.
TEST(DlgDevSelect, ShowsTheListInTheUsersLanguage) {
    struct Case {
        const char* locale;
        devselect::Tool tool;
        // `dump` is only the start of the expected output; the kDiag case checks just the title
        // line.
        const char* dump;
    };
    const Case cases[] = {
        {"C", devselect::Tool::kInitSet,
         "window 130 \"Device selcect\"\n"
         "-1 static enabled \"Please select device.\"\n"
         "1000 listview enabled \"Device Name | Board Name | Board ID\"\n"
         "  [*0] QOR000 | Q4M6-R03 | \n"
         "  [1] QOR001 | Q4M6-R04 | 17\n"
         "1 button enabled \"Select\"\n"
         "2 button enabled \"Cancel\"\n"},
        {"C", devselect::Tool::kDiag, "window 130 \"Select device\"\n"},
        {"ja_JP.UTF-8", devselect::Tool::kInitSet,
         "window 130 \"デバイス選択\"\n"
         "-1 static enabled \"デバイスを選択してください\"\n"
         "1000 listview enabled \"ﾃﾞﾊﾞｲｽ名 | ﾎﾞｰﾄﾞ名 | ボードID\"\n"
         "  [*0] QOR000 | Q4M6-R03 | \n"
         "  [1] QOR001 | Q4M6-R04 | 17\n"
         "1 button enabled \"選択\"\n"
         "2 button enabled \"キャンセル\"\n"},
    };
    // Built once and shown in every locale; QOR000 has no board id, which is why its third column
    // is empty.
    const DeviceList list = build({{"QOR000", "Q4M6-R03"}, {"QOR001", "Q4M6-R04"}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.locale);
        ScopedLocale locale(c.locale);
        // Dumps the dialog, then clicks button 2 so doModal returns kIdCancel.
        HeadlessSession s("dump\nclick 2\n");
        devselect::CDlgDevSelect dialog(list, c.tool);
        EXPECT_EQ(dialog.doModal(), ui::kIdCancel);
        // Only as many characters as the expected dump are compared, so output after it, such as
        // the kDiag dialog's controls, is ignored.
        EXPECT_EQ(s.out.str().substr(0, std::string(c.dump).size()), c.dump);
    }
}

TEST(DlgDevSelect, ListIsFullRowReportWithColumnsOfTheirWidths) {
    const DeviceList list = build({{"QOR000", "Q4M6-R03"}});
    // Opened with no script, so the steps can be pushed below before doModal runs them.
    HeadlessSession s("", /*open=*/true);
    devselect::CDlgDevSelect dialog(list, devselect::Tool::kInitSet);
    // Runs while the dialog is up: the list view must select whole rows, have three columns of 70,
    // 170 and 100, and start with row 0 both selected and focused.
    s.steps->pushCall([&](ui::Application&) {
        ui::ListView view = dialog.listView(devselect::kIdDeviceListView);
        EXPECT_TRUE(view.extendedStyle() & ui::lvx::kFullRowSelect);
        ASSERT_EQ(view.columnCount(), 3);
        EXPECT_EQ(view.column(0).width, 70);
        EXPECT_EQ(view.column(1).width, 170);
        EXPECT_EQ(view.column(2).width, 100);
        EXPECT_EQ(view.itemState(0, ui::rowstate::kSelected | ui::rowstate::kFocused),
                  ui::rowstate::kSelected | ui::rowstate::kFocused);
    });
    // The click on button 2 ends doModal; close ends the step list so the session has nothing more
    // to wait for.
    s.steps->pushLine("click 2");
    s.steps->close();
    dialog.doModal();
    EXPECT_FALSE(s.failed()) << s.failure();
}

// `result` is the doModal return value and `chosen` the device name in dialog.result().
struct EndCase {
    const char* name;
    const char* script;
    int result;
    const char* chosen;  // device name of the result entry; "" for zeroed
};

class DlgDevSelectEnds : public ::testing::TestWithParam<EndCase> {};

TEST_P(DlgDevSelectEnds, WithTheChosenEntry) {
    const EndCase& c = GetParam();
    const DeviceList list = build({{"QOR000", "M0"}, {"QOR001", "M1"}});
    HeadlessSession s(c.script);
    devselect::CDlgDevSelect dialog(list, devselect::Tool::kInitSet);
    EXPECT_EQ(dialog.doModal(), c.result);
    EXPECT_FALSE(s.failed()) << s.failure();
    EXPECT_STREQ(dialog.result().deviceName, c.chosen);
    // An empty name alone cannot tell a zeroed result from an entry; unused1 is 0 only when
    // zeroed, against -1 in list entries.
    if (c.chosen[0] == '\0') {
        EXPECT_EQ(dialog.result().unused1, 0);  // zeroed, not a list entry
    }
}

// OK, Enter and a double click on a row all return that row. OK with no selected row, or a double
// click on empty space, still returns kIdOk but with a zeroed result. Cancel, Escape and closing
// return kIdCancel and a zeroed result, even after a row was selected.
INSTANTIATE_TEST_SUITE_P(
    Ends, DlgDevSelectEnds,
    ::testing::Values(EndCase{"select_first_row", "click 1\n", ui::kIdOk, "QOR000"},
                      EndCase{"select_second_row", "select 1000 1\nclick 1\n", ui::kIdOk, "QOR001"},
                      EndCase{"enter", "select 1000 1\nkey enter\n", ui::kIdOk, "QOR001"},
                      EndCase{"double_click_row", "dblclick 1000 1\n", ui::kIdOk, "QOR001"},
                      EndCase{"select_without_row", "select 1000 -1\nclick 1\n", ui::kIdOk, ""},
                      EndCase{"double_click_empty_space", "dblclick 1000 -1\n", ui::kIdOk, ""},
                      EndCase{"cancel", "select 1000 1\nclick 2\n", ui::kIdCancel, ""},
                      EndCase{"escape", "key escape\n", ui::kIdCancel, ""},
                      EndCase{"close", "close\n", ui::kIdCancel, ""}),
    [](const ::testing::TestParamInfo<EndCase>& info) { return info.param.name; });

}  // namespace
}  // namespace vexa::test
