/*
 * Builds the page's dialog templates and holds its message texts and DeviceType labels. One
 * function builds both templates, Japanese and English. Each accessor builds its template on its
 * first call and keeps it in a function-local static, so the returned reference lasts for the
 * whole program. Every message pairs a text with a caption, and each of them holds an English and
 * a Japanese string.
 */
#include "vexapp32/resources.h"

namespace vexa::pp {
namespace {

using ui::ControlKind;
using ui::ControlTemplate;
using ui::DialogTemplate;
using ui::Text;

// One language per template, as the resource file has them.
DialogTemplate makePage(int id, bool japanese) {
    // A template's texts are in one language: the chosen string fills both slots, so the page
    // shows that language whichever slot it reads. With japanese set, t("Setting", "設定") gives
    // Text{"設定", "設定"}.
    auto t = [japanese](const char* en, const char* ja) {
        return japanese ? Text{ja, ja} : Text{en, en};
    };
    DialogTemplate d;
    d.id = id;
    d.caption = t("Common Settings", "共通設定");
    d.cx = 259;
    d.cy = 215;
    d.fontEn = d.fontJa = ui::DialogFont{"MS UI Gothic", 10};
    d.controls = {
        ControlTemplate{
            ui::kIdStatic, ControlKind::kGroupBox, t("Setting", "設定"), {7, 7, 245, 96}, 0},
        ControlTemplate{ui::kIdStatic,
                        ControlKind::kStatic,
                        t("Device Name", "デバイス名"),
                        {19, 27, 64, 10},
                        0},
        ControlTemplate{
            kIdcDeviceName, ControlKind::kEdit, {}, {88, 25, 150, 14}, ui::style::kUpperCase},
        ControlTemplate{
            kIdcBoardIdLabel, ControlKind::kStatic, t("Board ID", "ボードID"), {19, 49, 64, 10}, 0},
        ControlTemplate{
            kIdcBoardIdValue, ControlKind::kStatic, t("--", "--"), {88, 49, 150, 10}, 0},
        ControlTemplate{
            kIdcDiagnosis, ControlKind::kPushButton, t("Diagnosis", "診断"), {88, 75, 70, 16}, 0},
        ControlTemplate{kIdcInitSetting,
                        ControlKind::kPushButton,
                        t("Init Setting", "初期設定"),
                        {168, 75, 70, 16},
                        0},
    };
    return d;
}

}  // namespace

const DialogTemplate& pageTemplateJapanese() {
    // C++ runs this initialisation only once, even when several threads make the first call
    // together.
    static const DialogTemplate page = makePage(kIddPageJapanese, true);
    return page;
}

const DialogTemplate& pageTemplateEnglish() {
    static const DialogTemplate page = makePage(kIddPageEnglish, false);
    return page;
}

// Each Text lists English first, then Japanese.
const PageMessage kNameEmpty{{"There is no device name.\nInput again.",
                              "デバイス名が入力されていません。\nもう一度設定してください。"},
                             {"Device Name Input Error", "デバイス名設定エラー"}};
const PageMessage kNameDuplicate{{"A device name overlaps.\nInput again.",
                                  "デバイス名が重複しています。\nもう一度設定してください。"},
                                 {"Device Name", "Device Name"}};
const PageMessage kDeviceTypeUnknown{{"DeviceType Unknown Error\n", "DeviceType Unknown Error\n"},
                                     {"InitWork", "InitWork"}};
const PageMessage kNameCharacters{
    {"A device name cannot contain \\, \" or control characters.\nInput again.",
     "デバイス名に \\ 、\" 、制御文字は使用できません。\nもう一度設定してください。"},
    {"Device Name Input Error", "デバイス名設定エラー"}};
// The 42 is written into both strings, so these texts match kMaxDeviceNameChars only while the two
// are kept the same by hand.
const PageMessage kNameTooLong{
    {"A device name has 42 characters at most.\nInput again.",
     "デバイス名は42文字以内で入力してください。\nもう一度設定してください。"},
    {"Device Name Input Error", "デバイス名設定エラー"}};
const PageMessage kNameNotWritten{
    {"The device name could not be written.\nInput again.",
     "デバイス名を書き込めませんでした。\nもう一度設定してください。"},
    {"Device Name", "Device Name"}};

// DeviceTypes 1 and 6 share one label. Any value not listed, such as 2, gives an empty Text.
Text boardIdLabel(std::uint32_t deviceType) {
    switch (deviceType) {
        case 1:
        case 6:
            return {"Board ID", "ボードID"};
        case 3:
            return {"Module ID", "モジュールID"};
        case 10:
            return {"Serial No", "シリアルNo"};
        default:
            return {};
    }
}

}  // namespace vexa::pp
