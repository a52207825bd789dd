/*
 * Finds the controls under a window whose label text needs more room than the control has. walk
 * visits every shown, non-top-level descendant depth first; checkControl measures the labels of
 * check boxes, buttons, group boxes and static texts with the control's own font, and records
 * those whose needed width or height exceeds the size they have. Static text is wrapped to its
 * client width at the break points breakPieces finds before it is measured; the other labels are
 * measured unwrapped. describe formats one result on a single line.
 */
#include "platform/ui/wx/text_fit.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/window.h>

#include <algorithm>

#include "platform/ui/wx/wx_text.h"

namespace vexa::ui {
namespace {

// Three half-open code point ranges; a character in any of them counts as wide, so breakPieces
// gives it a piece of its own.
bool isWide(wxUniChar c) {
    const auto v = c.GetValue();
    return (v >= 0x2E80 && v < 0xA000) || (v >= 0xF900 && v < 0xFB00) ||
           (v >= 0xFF00 && v < 0xFFF0);
}

wxString trimmedRight(const wxString& s) {
    wxString t = s;
    t.Trim(true);
    return t;
}

// Pieces of one paragraph after which a line may break: after blanks and '-',
// and around every CJK character.
std::vector<wxString> breakPieces(const wxString& paragraph) {
    std::vector<wxString> pieces;
    wxString piece;
    // For "a-b  cd" the pieces are "a-", "b  " and "cd": a run of blanks stays with the word
    // before it and ends the piece at its last blank.
    for (auto it = paragraph.begin(); it != paragraph.end(); ++it) {
        const wxUniChar c = *it;
        // A wide character closes the piece before it, and closes its own piece below, so it
        // always stands alone.
        if (isWide(c) && !piece.empty()) {
            pieces.push_back(piece);
            piece.clear();
        }
        piece += c;
        auto next = it;
        ++next;
        const bool blankEnds = c == ' ' && (next == paragraph.end() || *next != ' ');
        if (blankEnds || c == '-' || isWide(c)) {
            pieces.push_back(piece);
            piece.clear();
        }
    }
    if (!piece.empty()) {
        pieces.push_back(piece);
    }
    return pieces;
}

struct Extent {
    int width = 0;
    int height = 0;
};

int lineHeight(const wxWindow* w, const wxString& line) {
    wxCoord width = 0;
    wxCoord height = 0;
    // An empty line is measured as "Ag" so that it still adds a line's height.
    w->GetTextExtent(line.empty() ? wxString("Ag") : line, &width, &height);
    return height;
}

int lineWidth(const wxWindow* w, const wxString& line) {
    wxCoord width = 0;
    wxCoord height = 0;
    // Trailing blanks, which end many pieces, are not counted in a line's width.
    w->GetTextExtent(trimmedRight(line), &width, &height);
    return width;
}

// The text laid out in lines no wider than `wrapWidth` where it can break (no
// wrapping when `wrapWidth` is 0): the widest line and the lines' height.
Extent layoutText(const wxWindow* w, const wxString& text, int wrapWidth) {
    Extent e;
    // Each newline starts a paragraph; the escape character '\0' lets no separator be escaped.
    for (const wxString& paragraph : wxSplit(text, '\n', '\0')) {
        std::vector<wxString> lines;
        if (wrapWidth <= 0) {
            lines.push_back(paragraph);
        } else {
            wxString line;
            for (const wxString& piece : breakPieces(paragraph)) {
                // A piece that would make the line wider than wrapWidth starts a new line, unless
                // the line is empty: a piece wider than wrapWidth on its own gets a line of its
                // own and is never split.
                if (!line.empty() && lineWidth(w, line + piece) > wrapWidth) {
                    lines.push_back(line);
                    line = piece;
                } else {
                    line += piece;
                }
            }
            lines.push_back(line);
        }
        for (const wxString& line : lines) {
            e.width = std::max(e.width, lineWidth(w, line));
            e.height += lineHeight(w, line);
        }
    }
    return e;
}

// Adds `w` to `out` when it is a control with a text that does not fit it.
void checkControl(const wxWindow* w, std::vector<ClippedText>& out) {
    const wxSize size = w->GetSize();
    // A control of any other kind keeps an empty kind and is never reported.
    ClippedText c{"", "", 0, 0, size.x, size.y};
    if (const auto* checkBox = dynamic_cast<const wxCheckBox*>(w)) {
        const wxString text = checkBox->GetLabelText();
        const Extent e = layoutText(w, text, 0);
        // A check box's needed width is its best size, which covers more than the label text; only
        // its needed height comes from the text.
        c = {"check", toUtf8(text), checkBox->GetBestSize().x, e.height, size.x, size.y};
    } else if (const auto* button = dynamic_cast<const wxButton*>(w)) {
        const wxString text = button->GetLabelText();
        const Extent e = layoutText(w, text, 0);
        // A label 60 by 15 pixels needs 60 plus twice kButtonMargin by 15 plus twice
        // kButtonMargin.
        c = {"button", toUtf8(text), e.width + 2 * kButtonMargin, e.height + 2 * kButtonMargin,
             size.x,   size.y};
    } else if (const auto* box = dynamic_cast<const wxStaticBox*>(w)) {
        const wxString text = box->GetLabelText();
        const Extent e = layoutText(w, text, 0);
        // Only a group box's width is checked: its needed height is 0, which never exceeds its
        // height.
        c = {"group", toUtf8(text), e.width + 2 * kButtonMargin, 0, size.x, size.y};
    } else if (const auto* label = dynamic_cast<const wxStaticText*>(w)) {
        const wxString text = label->GetLabelText();
        const wxSize client = label->GetClientSize();
        // Static text is compared with its client area rather than its outer size, and wrapped to
        // that width before it is measured.
        const Extent e = layoutText(w, text, client.x);
        c = {"static", toUtf8(text), e.width, e.height, client.x, client.y};
    }
    if (!c.kind.empty() && !c.text.empty() &&
        (c.neededWidth > c.width || c.neededHeight > c.height)) {
        out.push_back(std::move(c));
    }
}

void walk(const wxWindow* w, std::vector<ClippedText>& out) {
    for (const wxWindow* child : w->GetChildren()) {
        // A hidden child is skipped with its whole subtree, and a top-level child is left out with
        // its subtree too.
        if (!child->IsShown() || child->IsTopLevel()) {
            continue;
        }
        checkControl(child, out);
        walk(child, out);
    }
}

}  // namespace

std::vector<ClippedText> clippedTexts(const wxWindow* top) {
    std::vector<ClippedText> out;
    if (top != nullptr) {
        walk(top, out);
    }
    return out;
}

std::string describe(const ClippedText& c) {
    std::string text;
    for (char ch : c.text) {
        // Newlines are written as \n so that each description stays on one line.
        text += ch == '\n' ? std::string("\\n") : std::string(1, ch);
    }
    return c.kind + " \"" + text + "\": needs " + std::to_string(c.neededWidth) + "x" +
           std::to_string(c.neededHeight) + ", has " + std::to_string(c.width) + "x" +
           std::to_string(c.height);
}

}  // namespace vexa::ui
