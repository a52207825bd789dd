// Resources of the tools' windows: texts in both languages, dialog templates
// laid out in dialog units, string tables and icons.
//
// Every user-visible text is a Text with an English (1033) and a Japanese (1041)
// version, UTF-8. Dialog templates and string tables are picked in the calling
// thread's user-interface language (resourceLanguage()); texts that a tool builds
// in code follow the user default language (win32::userDefaultLangId()).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/win32/language.h"

namespace vexa::ui {

using LangId = win32::LangId;
using win32::kLangEnglishUs;
using win32::kLangJapanese;

// The language that dialog and string resources are loaded in: the calling
// thread's user-interface language.
LangId resourceLanguage();

// A text in both languages (UTF-8). A Japanese text left empty falls back to English.
struct Text {
    std::string en;
    std::string ja;

    const std::string& in(LangId language) const {
        return language == kLangJapanese && !ja.empty() ? ja : en;
    }
};

// Command and control numbers with a meaning of their own.
inline constexpr int kIdStatic = -1;  // a control nobody addresses (labels, group boxes)
inline constexpr int kIdOk = 1;
inline constexpr int kIdCancel = 2;
inline constexpr int kIdYes = 6;
inline constexpr int kIdNo = 7;

enum class ControlKind : std::uint8_t {
    kPushButton,
    kCheckBox,
    kGroupBox,
    kStatic,
    kEdit,
    kComboBox,  // a drop-down list: the user picks one of its rows, typing is not possible
    kListBox,
    kListView,  // report view: columns, rows of cells
};

// Control styles (bits). Only those the layer acts on.
namespace style {
inline constexpr std::uint32_t kDefault = 1u << 0;       // push button: the default button (Enter)
inline constexpr std::uint32_t kMultiline = 1u << 1;     // button label or edit of several lines
inline constexpr std::uint32_t kDisabled = 1u << 2;      // starts disabled
inline constexpr std::uint32_t kReadOnly = 1u << 3;      // edit
inline constexpr std::uint32_t kNoTabStop = 1u << 4;     // focus never lands here
inline constexpr std::uint32_t kCenter = 1u << 5;        // static: centred text
inline constexpr std::uint32_t kRight = 1u << 6;         // static: right-aligned text
inline constexpr std::uint32_t kSunken = 1u << 7;        // static: sunken frame around the text
inline constexpr std::uint32_t kSingleSelect = 1u << 8;  // list view / list box: one row at most
inline constexpr std::uint32_t kShowSelAlways = 1u << 9;
inline constexpr std::uint32_t kUpperCase = 1u << 10;  // edit: letters become upper case as typed
}  // namespace style

// Text as an upper-case edit keeps it: the letters a-z (also full-width) in upper case.
std::string upperCaseLetters(const std::string& text);

// Window styles of a dialog (bits of DialogTemplate::windowStyle). Without any: a
// caption with the system menu and its close box.
namespace wstyle {
inline constexpr std::uint32_t kNoCaption = 1u << 0;     // no caption, no system menu (a popup)
inline constexpr std::uint32_t kDisabled = 1u << 1;      // the window takes no input
inline constexpr std::uint32_t kTopmost = 1u << 2;       // above the other windows
inline constexpr std::uint32_t kCentreScreen = 1u << 3;  // centred on the screen, not the owner
inline constexpr std::uint32_t kMinimizeBox = 1u << 4;   // a minimize box in the caption
}  // namespace wstyle

// List view extended styles (bits), as the tools set them at run time.
namespace lvx {
inline constexpr std::uint32_t kGridLines = 0x1;
inline constexpr std::uint32_t kFullRowSelect = 0x20;
}  // namespace lvx

// A rectangle in dialog units: x is a quarter of the font's average character
// width, y an eighth of its height.
struct DluRect {
    int x = 0;
    int y = 0;
    int cx = 0;
    int cy = 0;
};

struct DialogFont {
    std::string face;
    int pointSize = 9;
    bool bold = false;

    bool operator==(const DialogFont&) const = default;
};

struct ControlTemplate {
    int id = kIdStatic;
    ControlKind kind = ControlKind::kStatic;
    Text text;
    DluRect rect;
    std::uint32_t style = 0;
};

struct DialogTemplate {
    int id = 0;  // resource number
    Text caption;
    int cx = 0;  // client size in dialog units
    int cy = 0;
    std::uint32_t windowStyle = 0;  // wstyle:: bits
    DialogFont fontEn{"MS Shell Dlg", 8};
    DialogFont fontJa{"MS UI Gothic", 9};
    std::vector<ControlTemplate> controls;  // in tab and drawing order
    // The Japanese resource of this dialog when its layout differs (a template of
    // its own: size, controls and rectangles); null: this one serves both languages.
    std::shared_ptr<const DialogTemplate> japanese;

    const DialogFont& font(LangId language) const {
        return language == kLangJapanese ? fontJa : fontEn;
    }
    // The template a window in `language` is made from: the Japanese resource for
    // Japanese when there is one, else this one.
    const DialogTemplate& layout(LangId language) const {
        return language == kLangJapanese && japanese ? *japanese : *this;
    }
    // The control with this number, or null.
    const ControlTemplate* control(int controlId) const;
};

// One control placed anew in another language's layout: the control with number
// `id`, or, for a control without number (kIdStatic), the one whose English text
// is `label`.
struct LayoutMove {
    int id = kIdStatic;
    std::string label;
    DluRect rect;
};

// A copy of `base` (without its own language resources) with the controls of
// `moves` at their new rectangles: the Japanese resource of a dialog whose layout
// differs in a few places. `unmatched` names the first move that found no control
// (empty when all did), so that a test of the dialog's resources catches a
// misspelt label.
struct RelaidTemplate {
    std::shared_ptr<const DialogTemplate> tmpl;
    std::string unmatched;  // empty when every move found its control
};
RelaidTemplate relaid(const DialogTemplate& base, std::initializer_list<LayoutMove> moves);

// Numbered texts in both languages.
class StringTable {
public:
    StringTable() = default;
    StringTable(std::initializer_list<std::pair<const int, Text>> entries) : entries_(entries) {}

    // The text in `language`; empty for an unknown number.
    std::string load(int number, LangId language) const;
    // In resourceLanguage().
    std::string load(int number) const { return load(number, resourceLanguage()); }

private:
    std::map<int, Text> entries_;
};

// An icon resource: an image in XPM form (the rows of the picture).
struct IconImage {
    const char* const* xpm = nullptr;
};

}  // namespace vexa::ui
