// Whether the texts of a wx window fit their controls at the fonts shown: the
// check behind the screenshots, so that a layout whose labels or button texts are
// cut off fails a test instead of waiting for someone to notice it. Dialog thread
// only (it measures with the controls' fonts).
#pragma once

#include <string>
#include <vector>

class wxWindow;

namespace vexa::ui {

// A text that does not fit its control.
struct ClippedText {
    std::string kind;  // "static", "button", "check" or "group"
    std::string text;  // as shown (mnemonic marks removed)
    int neededWidth;   // what the text needs, with the control's margins
    int neededHeight;
    int width;  // what the control has
    int height;
};

// The static texts, buttons, check boxes and group box titles of `top` and of the
// windows inside it whose text does not fit, in the order of the windows:
// - a static text wraps as the toolkit wraps it (at blanks, after '-', between
//   CJK characters); its lines must fit its client area, and no word be wider;
// - a button's lines must leave kButtonMargin pixels to every edge (its frame
//   and focus mark, as a push button's);
// - a check box needs its box, the gap and its text (the toolkit's own width);
// - a group box's title must leave kButtonMargin pixels to either side.
std::vector<ClippedText> clippedTexts(const wxWindow* top);

// One line for a report: `button "Exit": needs 40x21, has 30x29`.
std::string describe(const ClippedText& clipped);

inline constexpr int kButtonMargin = 3;

}  // namespace vexa::ui
