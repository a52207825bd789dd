/*
 * Builds VexaInitSet's resources: the layout of dialog 102 with an English and a Japanese text for
 * each captioned control, the string table, icon 128 and the items of the three setting lists. The
 * template and the table are built once, on first use, into function-local statics and handed out
 * by reference, so the references stay valid until the program ends. The item lists are built anew
 * on each call and keep value order, so an item's index is the setting value it shows.
 */
#include "VexaInitSet/resources.h"

namespace vexa::initset {
namespace {

using ui::ControlKind;
namespace style = ui::style;

// Each control entry reads {id, kind, {English, Japanese}, {x, y, width, height}, style}; the
// boxes fit inside the 300 x 214 dialog, e.g. the first group box spans x 7 to 293.
ui::DialogTemplate makeTemplate() {
    ui::DialogTemplate t;
    t.id = kIdInitSetDialog;
    t.caption = {"OVT-QOR(WDM) Init setting tool", "OVT-QOR(WDM) 初期設定ツール"};
    t.cx = 300;
    t.cy = 214;
    // Labels and group boxes share kIdStatic; the device name, the board name and the three lists
    // get their own ids and are left with empty text ({}) here.
    const int s = ui::kIdStatic;
    t.controls = {
        {s, ControlKind::kGroupBox, {"Device information", "【デバイス情報】"}, {7, 4, 286, 50}, 0},
        {s, ControlKind::kStatic, {"Device:", "デバイス:"}, {16, 19, 70, 10}, 0},
        {kIdDeviceName, ControlKind::kStatic, {}, {92, 17, 192, 12}, style::kSunken},
        {s, ControlKind::kStatic, {"Device name:", "デバイス名称:"}, {16, 36, 70, 10}, 0},
        {kIdBoardName, ControlKind::kStatic, {}, {92, 34, 192, 12}, style::kSunken},

        {s, ControlKind::kGroupBox, {"Setting", "【設定】"}, {7, 60, 286, 112}, 0},
        {s, ControlKind::kStatic, {"Transfer Point:", "伝送点数:"}, {16, 76, 70, 10}, 0},
        {kIdPoints, ControlKind::kComboBox, {}, {92, 73, 192, 80}, 0},
        {s, ControlKind::kStatic, {"Data check mode:", "2重照合モード:"}, {16, 99, 70, 10}, 0},
        {kIdCheckMode, ControlKind::kComboBox, {}, {92, 96, 192, 160}, 0},
        {s, ControlKind::kStatic, {"WDT output clear:", "WDT出力クリア:"}, {16, 122, 70, 10}, 0},
        {kIdWdtOutput, ControlKind::kComboBox, {}, {92, 119, 192, 50}, 0},
        {kIdSetup, ControlKind::kPushButton, {"Setup", "設定"}, {150, 144, 62, 22}, 0},
        {kIdRestore,
         ControlKind::kPushButton,
         {"Restore\ninital value", "初期値に戻す"},
         {218, 144, 66, 22},
         style::kMultiline},

        {s, ControlKind::kGroupBox, {"Other", "【その他】"}, {7, 178, 120, 30}, 0},
        {kIdDeviceReset,
         ControlKind::kPushButton,
         {"Device reset", "デバイスリセット"},
         {16, 189, 100, 14},
         0},
        {kIdExit, ControlKind::kPushButton, {"Exit", "終了"}, {222, 189, 62, 14}, 0},
    };
    return t;
}

// The picture of icon 128: a board with its bus processor, 32 x 32.
const char* const kIconXpm[] = {
    "32 32 5 1",
    "  c None",
    ". c #1E6B3A",
    "+ c #0F3D20",
    "@ c #202020",
    "# c #D9B44A",
    "                                ",
    "                                ",
    "  ++++++++++++++++++++++++++++  ",
    "  +..........................+  ",
    "  +..########################+  ",
    "  +..........................+  ",
    "  +....@@@@@@@@@@............+  ",
    "  +...#@@@@@@@@@@#...@@@@@@..+  ",
    "  +....@@@@@@@@@@...#@@@@@@#.+  ",
    "  +...#@@@@@@@@@@#...@@@@@@..+  ",
    "  +....@@@@@@@@@@...#@@@@@@#.+  ",
    "  +...#@@@@@@@@@@#...@@@@@@..+  ",
    "  +....@@@@@@@@@@............+  ",
    "  +...#@@@@@@@@@@#...........+  ",
    "  +....@@@@@@@@@@....@@@@@@..+  ",
    "  +.................#@@@@@@#.+  ",
    "  +..................@@@@@@..+  ",
    "  +.................#@@@@@@#.+  ",
    "  +..................@@@@@@..+  ",
    "  +..........................+  ",
    "  +..########################+  ",
    "  +..........................+  ",
    "  ++++++++++++++++++++++++++++  ",
    "     # # # # # # # # # # #      ",
    "     # # # # # # # # # # #      ",
    "     # # # # # # # # # # #      ",
    "                                ",
    "                                ",
    "                                ",
    "                                ",
    "                                ",
    "                                ",
};

}  // namespace

const ui::DialogTemplate& initSetTemplate() {
    // Built by the first call and shared by every later one; C++ runs this initialization once
    // even if first calls overlap.
    static const ui::DialogTemplate t = makeTemplate();
    return t;
}

const ui::StringTable& initSetStrings() {
    // Keyed by the kStr ids of resources.h; each value holds the English text, then the Japanese.
    // In kStrAskReset the \n puts the warning about QORNET input/output on its own line in both
    // languages.
    static const ui::StringTable table{
        {kStrNoDevice,
         {"No device is installed into the registry.",
          "デバイスが登録されていないため、設定ツールを実行できません。"}},
        {kStrAskRestore, {"May I return it to defaults?", "初期値に戻してよろしいですか?"}},
        {kStrAskReset,
         {"May I reset a device?\nWhen resetting a device, please confirm that input/output on "
          "the QORNET side isn't working.",
          "デバイスをリセットしてよろしいですか?"
          "\nデバイスをリセットする場合、QORNET側の入出力が動作"
          "中でないことを確認してください。"}},
        {kStrCompleted, {"Processing has been completed.", "処理が完了しました"}},
    };
    return table;
}

ui::IconImage initSetIcon() {
    // kIconXpm follows the XPM layout: a header of width, height, colour count and characters per
    // pixel (32 32 5 1), five colour lines, then 32 rows of 32 characters.
    return ui::IconImage{kIconXpm};
}

// Item n begins with the code n in four digits, e.g. index 2 is "0002" with 128 inputs and
// outputs; both languages give four items, values 0 to 3.
std::vector<std::string> pointsItems(bool japanese) {
    if (japanese) {
        return {"0000：入力32、出力32", "0001：入力64、出力64", "0002：入力128、出力128",
                "0003：入力256、出力256"};
    }
    return {"0000：IN32,OUT32", "0001：IN64, OUT64", "0002：IN128, OUT128", "0003：IN256, OUT256"};
}

std::vector<std::string> checkModeItems(bool japanese) {
    if (japanese) {
        std::vector<std::string> items{"0000：全点数、Bitを2重照合"};
        // Items 1 to 15 come from the loop: "000" plus the hex digit of n, then n in decimal, e.g.
        // n = 10 gives "000A：10Word目". With item 0 before and "0010" after, the list holds 17
        // items for values 0 to 16, like the English one.
        static const char* const kDigits = "0123456789ABCDEF";
        for (int n = 1; n <= 15; ++n) {
            items.push_back(std::string("000") + kDigits[n] + "：" + std::to_string(n) +
                            "Word目までWord、残りをBitで２重照合を行う");
        }
        items.push_back("0010：全点数、Wordの２重照合を行う");
        return items;
    }
    // Written out in full, with the same 17 codes in the same order as the Japanese list.
    return {
        "0000：All a Bit double check",
        "0001：First Word, Word, other bit double check",
        "0002：Second Word, Word, other bit double check",
        "0003：Third Word, Word, other bit double check",
        "0004：4th Word, Word, other bit double check",
        "0005：Fifth Word, Word, other bit double check",
        "0006：Word 6, Word, other bit double check",
        "0007：Seventh Word, Word, other bit double check",
        "0008：8th Word, Word, other bit double check",
        "0009：9 Word, Word, other bit double check",
        "000A：10th Word, Word, other bit double check",
        "000B：11th Word, Word, other bit double check",
        "000C：12th Word, Word, other bit double check",
        "000D：13th Word, Word, other bit double check",
        "000E：14th Word, Word, other bit double check",
        "000F：15th Word, Word, other bit double check",
        "0010：Double check all BIT, Word",
    };
}

std::vector<std::string> wdtOutputItems(bool japanese) {
    if (japanese) {
        // Value 0 clears the outputs to 0, value 1 leaves them as they are.
        return {"0：出力値を0クリア", "1：出力値を変更しない"};
    }
    return {"0：Output 0 clear", "1：Output not change"};
}

}  // namespace vexa::initset
