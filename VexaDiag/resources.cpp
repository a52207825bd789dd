/*
 * Builds the program's fixed resources in code: dialog templates for the main window, the slave
 * parameter dialog, the three progress boxes and the report window, plus the string table, the
 * icon and the progress font. Each make function fills a DialogTemplate with its id, size, style,
 * fonts and controls, and every visible text is an English and Japanese pair. The public accessors
 * keep each template or table in a function-local static, which the language initialises once,
 * safely across threads, on the first call; later calls share it by reference. Only the main
 * dialog has a separate Japanese layout, which it carries inside the English template.
 */
#include "VexaDiag/resources.h"

#include <memory>

namespace vexa::diag {
namespace {

using ui::ControlKind;
namespace style = ui::style;
// The id shared by every control the code never addresses, such as labels and group boxes.
constexpr int s = ui::kIdStatic;

// Dialog 102. The Japanese layout moves a few controls and narrows some labels.
// Nine rectangles are a little wider than in the original resource (a count or
// value beside a widened label starts later and ends where it did), so that every
// text is whole at the fonts the wx backend draws "MS UI Gothic" with: "Device
// Name:", "Connection ID number:", "エラースレーブ数:", "ID:", both "[Hex]" of the
// I/O status, "Sensing level :", and the buttons 1004 (grown to the left) and 1008.
ui::DialogTemplate makeMainTemplate(bool japanese) {
    // Chooses a control's rectangle by language. A control given a single rectangle uses it in
    // both layouts, so only the controls wrapped in at move.
    auto at = [japanese](ui::DluRect en, ui::DluRect ja) { return japanese ? ja : en; };
    ui::DialogTemplate t;
    t.id = kIdMainDialog;
    t.caption = {"MORVANE Diagnostic program: Monitor for MorvaneQORNET",
                 "MORVANE 診断プログラム: MorvaneQORNET用モニタ"};
    t.cx = 401;
    t.cy = 408;
    t.windowStyle = ui::wstyle::kMinimizeBox;
    // Both languages use the same face and size, and the widened rectangles are sized for it.
    t.fontEn = {"MS UI Gothic", 9};
    t.fontJa = {"MS UI Gothic", 9};
    // Right alignment for the counts and the hexadecimal values, so their digits keep a fixed
    // right edge as their length changes.
    const std::uint32_t right = style::kRight;
    // The value fields start as "-" or "0". The monitor thread treats the "-" of kIdMonitoredId as
    // no slave chosen and reads any other text as a hexadecimal ID, so that initial text must stay
    // "-". The slave list allows a single selection and keeps it visible, and the monitor thread
    // selects its first row once the list is built.
    t.controls = {
        {s,
         ControlKind::kGroupBox,
         {"[Master device information]", "【マスタデバイス情報】"},
         {16, 13, 367, 46},
         0},
        {s, ControlKind::kStatic, {"Device:", "デバイス:"}, {33, 28, 27, 8}, 0},
        {kIdBoardName, ControlKind::kStatic, {}, {80, 26, 147, 11}, 0},
        {s,
         ControlKind::kStatic,
         {"Device Name:", "デバイス名:"},
         at({33, 43, 46, 8}, {33, 43, 40, 8}),
         0},
        {kIdDeviceName, ControlKind::kStatic, {}, {80, 41, 147, 11}, 0},

        {s,
         ControlKind::kGroupBox,
         {"[Slave unit list]", "【スレーブユニット一覧】"},
         {16, 67, 368, 153},
         0},
        {s,
         ControlKind::kStatic,
         {"Connection ID number:", "接続ID個数:"},
         at({20, 83, 74, 10}, {20, 83, 45, 10}),
         0},
        {kIdSlaveCount,
         ControlKind::kStatic,
         {"0", "0"},
         at({94, 82, 26, 10}, {66, 82, 29, 10}),
         right},
        {s,
         ControlKind::kStatic,
         {"Slave errors:", "エラースレーブ数:"},
         at({128, 83, 47, 10}, {103, 83, 52, 10}),
         0},
        {kIdErrorCount,
         ControlKind::kStatic,
         {"0", "0"},
         at({177, 82, 29, 10}, {156, 82, 25, 10}),
         right},
        {kIdAutoDetect,
         ControlKind::kPushButton,
         {"Connection devices auto-detection", "接続機器自動検出"},
         at({258, 77, 116, 18}, {293, 77, 81, 18}),
         0},
        {kIdSlaveList,
         ControlKind::kListView,
         {},
         {20, 100, 359, 95},
         style::kSingleSelect | style::kShowSelAlways},
        {kIdSlaveParams,
         ControlKind::kPushButton,
         {"Slave parameter settings", "スレーブパラメータ設定"},
         {288, 199, 87, 18},
         0},

        {s, ControlKind::kGroupBox, {"[Monitor]", "【モニタ】"}, {17, 224, 367, 104}, 0},
        {s, ControlKind::kStatic, {"ID:", "ID:"}, {26, 237, 10, 8}, 0},
        {kIdMonitoredId, ControlKind::kStatic, {"-", "-"}, {42, 236, 42, 11}, right},
        {s, ControlKind::kStatic, {"[Hex]", "[Hex]"}, {87, 238, 19, 8}, 0},
        {s, ControlKind::kGroupBox, {"I/O status", "入出力状態"}, {23, 249, 177, 76}, 0},
        {s,
         ControlKind::kStatic,
         {"Input value:", "入力値:"},
         at({32, 273, 42, 10}, {32, 273, 30, 10}),
         0},
        {kIdInputValue, ControlKind::kStatic, {"-", "-"}, {84, 270, 90, 12}, right},
        {s, ControlKind::kStatic, {"[Hex]", "[Hex]"}, {178, 272, 18, 8}, 0},
        {s,
         ControlKind::kStatic,
         {"Output value:", "出力値:"},
         at({32, 287, 49, 10}, {32, 287, 30, 10}),
         0},
        {kIdOutputValue, ControlKind::kStatic, {"-", "-"}, {84, 284, 90, 12}, right},
        {s, ControlKind::kStatic, {"[Hex]", "[Hex]"}, {178, 286, 18, 8}, 0},
        {s, ControlKind::kStatic, {"Sensing level :", "センシングレベル:"}, {32, 301, 52, 10}, 0},
        {kIdSensingLevel, ControlKind::kStatic, {"-", "-"}, {84, 298, 90, 12}, right},
        {s, ControlKind::kGroupBox, {"Slave error", "スレーブエラー"}, {212, 249, 166, 76}, 0},
        {s,
         ControlKind::kStatic,
         {"Extended status:", "拡張ステータス:"},
         at({217, 262, 54, 8}, {217, 262, 50, 8}),
         0},
        {kIdExtendedStatus, ControlKind::kStatic, {"-", "-"}, {289, 260, 63, 11}, right},
        {s, ControlKind::kStatic, {"[Hex]", "[Hex]"}, {356, 262, 19, 8}, 0},
        {s, ControlKind::kStatic, {"Detail", "詳細"}, at({218, 274, 25, 8}, {218, 274, 16, 8}), 0},
        {kIdErrorDetail, ControlKind::kListBox, {}, {216, 283, 159, 39}, 0},

        {s, ControlKind::kGroupBox, {"[Master error]", "【マスタエラー】"}, {16, 334, 369, 43}, 0},
        {kIdMasterError, ControlKind::kStatic, {}, {23, 348, 357, 22}, 0},
        {kIdErrorReset,
         ControlKind::kPushButton,
         {"Error reset", "エラーリセット"},
         {16, 383, 81, 18},
         0},
        {kIdReconfig,
         ControlKind::kPushButton,
         {"Reconfig slave infomation", "スレーブ情報再構築"},
         at({102, 383, 86, 18}, {104, 383, 65, 18}),
         0},
        {kIdReport,
         ControlKind::kPushButton,
         {"Diagnostic report", "診断レポート発行"},
         {245, 383, 64, 18},
         0},
        {kIdExit, ControlKind::kPushButton, {"Exit", "終了"}, {327, 383, 52, 18}, 0},
    };
    return t;
}

// The parameter dialog has one layout for both languages; only its texts change. The value edit is
// the text parseParamValue reads, in decimal as the [Dec] label says.
ui::DialogTemplate makeParamTemplate() {
    ui::DialogTemplate t;
    t.id = kIdParamDialog;
    t.caption = {"Slave unit parameter settings", "スレーブユニットパラメータ設定"};
    t.cx = 307;
    t.cy = 348;
    t.fontEn = {"MS Shell Dlg", 8};
    t.fontJa = {"MS Shell Dlg", 8};
    t.controls = {
        {s,
         ControlKind::kGroupBox,
         {"[The slave unit]", "【対象スレーブユニット】"},
         {15, 7, 280, 39},
         0},
        {s, ControlKind::kStatic, {"ID:", "ID:"}, {42, 18, 20, 8}, 0},
        {kIdParamSlaveId, ControlKind::kStatic, {"-", "-"}, {79, 18, 120, 10}, 0},
        {s, ControlKind::kStatic, {"Address:", "アドレス:"}, {41, 30, 30, 8}, 0},
        {kIdParamAddress, ControlKind::kStatic, {"-", "-"}, {79, 29, 120, 10}, 0},
        {s, ControlKind::kGroupBox, {"[Parameter]", "【パラメータ】 "}, {16, 52, 280, 273}, 0},
        {kIdParamList,
         ControlKind::kListView,
         {},
         {27, 68, 256, 216},
         style::kSingleSelect | style::kShowSelAlways},
        {s,
         ControlKind::kGroupBox,
         {"Please select the target parameter from the list above",
          "上記リストから対象パラメータを選択してください"},
         {28, 288, 256, 29},
         0},
        {s, ControlKind::kStatic, {"Parameter No.", "パラメータ No."}, {38, 301, 47, 11}, 0},
        {kIdParamNumber, ControlKind::kStatic, {"0", "0"}, {91, 301, 8, 11}, 0},
        {kIdParamValue, ControlKind::kEdit, {}, {113, 299, 67, 12}, 0},
        {s, ControlKind::kStatic, {"[Dec]", "[Dec]"}, {185, 301, 20, 9}, 0},
        {kIdParamWrite, ControlKind::kPushButton, {"Write", "書き込み"}, {219, 298, 58, 15}, 0},
        {kIdParamExit, ControlKind::kPushButton, {"Exit", "閉じる"}, {210, 327, 71, 16}, 0},
    };
    return t;
}

// One template per progress box, differing only in id and text. Each box has no caption, is
// disabled so it takes no input, stays topmost and is centred on the screen. The text is moved
// into the single centred static, whose font CProgressBox::onInitDialog then replaces with the
// progress font.
ui::DialogTemplate makeProgressTemplate(int id, ui::Text text) {
    ui::DialogTemplate t;
    t.id = id;
    t.caption = {};
    t.cx = 187;
    t.cy = 68;
    t.windowStyle = ui::wstyle::kNoCaption | ui::wstyle::kDisabled | ui::wstyle::kTopmost |
                    ui::wstyle::kCentreScreen;
    // Unlike the other dialogs, the two languages use different fonts here.
    t.fontEn = {"MS Shell Dlg", 8};
    t.fontJa = {"MS UI Gothic", 9};
    t.controls = {
        {kIdProgressText, ControlKind::kStatic, std::move(text), {17, 20, 154, 27}, style::kCenter},
    };
    return t;
}

// No font or window style is set, so the report window keeps the template's defaults. Its one list
// box is the progress window's list of the lines the report writes.
ui::DialogTemplate makeReportTemplate() {
    ui::DialogTemplate t;
    t.id = kIdReportWindow;
    t.caption = {"MORVANE MorvaneQORNET Diagnostic report", "MORVANE MorvaneQORNET 診断レポート"};
    t.cx = 340;
    t.cy = 200;
    t.controls = {
        {kIdReportList, ControlKind::kListBox, {}, {7, 7, 326, 186}, 0},
    };
    return t;
}

// The picture of icon 128: a magnifier over a board, 32 x 32.
const char* const kIconXpm[] = {
    "32 32 4 1",
    "  c None",
    ". c #1E4B7A",
    "+ c #D9E6F2",
    "@ c #202020",
    "                                ",
    "                                ",
    "          ........              ",
    "        ..++++++++..            ",
    "       .++++++++++++.           ",
    "      .++++++++++++++.          ",
    "     .++++@@@@@@++++++.         ",
    "     .+++@++++++@+++++.         ",
    "    .+++@++++++++@+++++.        ",
    "    .+++@++@@@@++@+++++.        ",
    "    .+++@++++++++@+++++.        ",
    "    .+++@++@@@@++@+++++.        ",
    "    .+++@++++++++@+++++.        ",
    "    .++++@++++++@++++++.        ",
    "     .++++@@@@@@++++++.         ",
    "     .++++++++++++++++.         ",
    "      .++++++++++++++.          ",
    "       .++++++++++++..          ",
    "        ..++++++++....          ",
    "          ........ ....         ",
    "                    ....        ",
    "                     ....       ",
    "                      ....      ",
    "                       ....     ",
    "                        ....    ",
    "                         ....   ",
    "                          ...   ",
    "                                ",
    "                                ",
    "                                ",
    "                                ",
    "                                ",
};

}  // namespace

// The English template is returned, and its japanese member points at the Japanese layout, so a
// single object serves both languages.
const ui::DialogTemplate& mainTemplate() {
    static const ui::DialogTemplate t = [] {
        ui::DialogTemplate en = makeMainTemplate(false);
        en.japanese = std::make_shared<const ui::DialogTemplate>(makeMainTemplate(true));
        return en;
    }();
    return t;
}

const ui::DialogTemplate& paramTemplate() {
    static const ui::DialogTemplate t = makeParamTemplate();
    return t;
}

// All three boxes are built on the first call, whatever id is asked for. Any id other than
// kIdAutoRecBox and kIdReadParamBox, kIdUpdateListBox included, returns the update box, so an
// unknown id still yields a valid template that reads "Updating slave unit list".
const ui::DialogTemplate& progressTemplate(int id) {
    static const ui::DialogTemplate autoRec =
        makeProgressTemplate(kIdAutoRecBox, {"During auto-detection", "接続機器自動検出中"});
    static const ui::DialogTemplate update = makeProgressTemplate(
        kIdUpdateListBox, {"Updating slave unit list", "スレーブユニット一覧更新中"});
    static const ui::DialogTemplate readParam =
        makeProgressTemplate(kIdReadParamBox, {"Reading parameters", "パラメータ読み出し中"});
    switch (id) {
        case kIdAutoRecBox:
            return autoRec;
        case kIdReadParamBox:
            return readParam;
        default:
            return update;
    }
}

const ui::DialogTemplate& reportTemplate() {
    static const ui::DialogTemplate t = makeReportTemplate();
    return t;
}

// Maps each string id to its English and Japanese text; for example, the monitor thread loads
// kStrRescanNotice for the OK/Cancel box it shows before an auto-detection.
const ui::StringTable& diagStrings() {
    static const ui::StringTable table{
        {kStrNoDevice,
         {"No device is installed into the registry.",
          "デバイスが登録されていないため、診断プログラムを実行できません。"}},
        {kStrReportDoneCaption, {"End Diagnosis", "診断完了の確認"}},
        {kStrReportDone, {"Diagnosis had completed.", "診断を完了しました。"}},
        {kStrNoViewer,
         {"Cannot show report file by  notepad.exe.",
          "Notepad,exeでレポートファイルを開けませんでした。"}},
        {kStrSaveTitle, {"A diagnostic result is saved at a file. ", "診断結果をファイルに保存"}},
        {kStrCannotOpenReport,
         {"Cannot open report file.(QORREP.TXT)",
          "診断レポートファイル(QORREP.TXT)をオープンできませんでした。"}},
        {kStrReportTitle, {"MORVANE QOR(WDM) Diagnosis Report", "MORVANE QOR(WDM) 診断レポート"}},
        {kStrReportProgram, {"Diagnosis Program:", "診断プログラム："}},
        {kStrReportDate, {"Date:", "診断日："}},
        {kStrCheckFiles, {"1.Check Files", "1.ファイル診断結果"}},
        {kStrDriverFiles, {"    Driver Files       :", "    ドライバファイル            ："}},
        {kStrInstalled, {"Installed.", "インストールされています。"}},
        {kStrNotInstalled, {"Not installed.", "ファイルがありません。"}},
        {kStrFiles, {"Files", "関連ファイル"}},
        {kStrConfiguration, {"2.Settings of Configuration", "2.コンフィグレーション設定"}},
        {kStrDeviceNameLine, {"    Device Name:", "    デバイス名  ："}},
        {kStrBoardNameLine, {"    Board Name :", "    ボード名    ："}},
        {kStrBoardIdLine, {"    Board ID   :", "    ボードID    ："}},
        {kStrSettings, {"Settings", "設定情報"}},
        {kStrDetails, {"4.Details", "4.詳細情報"}},
        {kStrNoSlaveSelected,
         {"The slave unit is not selected.", "対象スレーブユニットが選択されていません。"}},
        {kStrDiagCaption, {"Diagnosis Program", "診断プログラム"}},
        {kStrParamOutOfRange,
         {"Parameters is outside the set range", "パラメータが設定範囲外です"}},
        {kStrRescanNotice,
         {"Rescan the slave unit configuration. \nPlease close related application.",
          "スレーブユニット構成を再スキャンします。\n関連するアプリケーションを閉じてください。"}},
        {kStrReportWriteFailed,
         {"Writing the report file failed; the file is incomplete.",
          "診断レポートファイルの書き込みに失敗しました。ファイルは不完全です。"}},
    };
    return table;
}

// Makes a new IconImage on each call from the rows of kIconXpm, which stay in static storage.
ui::IconImage diagIcon() {
    return ui::IconImage{kIconXpm};
}

// Also returned by value on each call. CProgressBox::onInitDialog applies it to the progress text
// at size 12, in place of the template's own font.
ui::DialogFont progressFont() {
    return ui::DialogFont{"ＭＳ ゴシック", 12};
}

}  // namespace vexa::diag
