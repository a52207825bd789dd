/*
 * Builds and runs the wx backend's message box as a modal wxDialog. buttonsOf maps the flags'
 * button bits to result codes and labels in both languages, drawIcon paints the icon bits onto a
 * square bitmap, and runMessageBox lays out icon, text and button row, binds each button to end
 * the modal loop with its result, and returns what ShowModal returns. Whether the box may be
 * closed or escaped, and with which result, is decided once from its buttons and shared by the
 * close and key handlers.
 */
#include "platform/ui/wx/message_box.h"

#include <wx/button.h>
#include <wx/dcmemory.h>
#include <wx/dialog.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/wx.h>

#include <vector>

#include "platform/ui/application.h"
#include "platform/ui/wx/wx_backend.h"
#include "platform/ui/wx/wx_text.h"

namespace vexa::ui {
namespace {

// The drawing coordinates below (centre 16, radius 15) fit this size.
constexpr int kIconSize = 32;

// The icon of the box's kind, drawn: a red disc with a white cross (error), a
// blue disc with "?" (question), a yellow triangle with "!" (exclamation), a blue
// disc with "i" (information). Invalid for none.
wxBitmap drawIcon(unsigned icon) {
    // Icon bits of zero give an invalid bitmap, which runMessageBox takes as no icon.
    if (icon == 0) {
        return wxBitmap();
    }
    wxBitmap bitmap(kIconSize, kIconSize, 32);
    {
        wxMemoryDC dc(bitmap);
        // The flat fill covers the corners outside the drawn shape.
        dc.SetBackground(wxBrush(wxColour(0xF6, 0xF5, 0xF4)));
        dc.Clear();
        dc.SetPen(*wxTRANSPARENT_PEN);
        wxString glyph;
        wxColour ink = *wxWHITE;
        switch (icon) {
            case mb::kIconError:
                dc.SetBrush(wxBrush(wxColour(0xD0, 0x21, 0x21)));
                dc.DrawCircle(16, 16, 15);
                dc.SetPen(wxPen(*wxWHITE, 4));
                dc.DrawLine(10, 10, 22, 22);
                dc.DrawLine(22, 10, 10, 22);
                // The error icon is all lines and returns here, skipping the glyph drawing after
                // the switch.
                return bitmap;
            case mb::kIconWarning: {
                dc.SetBrush(wxBrush(wxColour(0xF2, 0xC0, 0x1E)));
                dc.SetPen(wxPen(wxColour(0x80, 0x60, 0x00), 1));
                const wxPoint triangle[] = {{16, 1}, {31, 30}, {1, 30}};
                dc.DrawPolygon(3, triangle);
                glyph = "!";
                ink = *wxBLACK;
                break;
            }
            case mb::kIconQuestion:
                dc.SetBrush(wxBrush(wxColour(0x1E, 0x5A, 0xC8)));
                dc.DrawCircle(16, 16, 15);
                glyph = "?";
                break;
            // Any other nonzero value of the icon bits also draws this icon.
            default:  // information
                dc.SetBrush(wxBrush(wxColour(0x1E, 0x5A, 0xC8)));
                dc.DrawCircle(16, 16, 15);
                glyph = "i";
                break;
        }
        wxFont font(wxFontInfo(16).Bold().FaceName("DejaVu Sans"));
        dc.SetFont(font);
        dc.SetTextForeground(ink);
        wxCoord w = 0;
        wxCoord h = 0;
        dc.GetTextExtent(glyph, &w, &h);
        // The glyph is centred from its measured extent: a glyph 10 by 19 pixels lands at (11, 6);
        // the exclamation mark moves 3 pixels lower, into the wider part of the triangle.
        dc.DrawText(glyph, (kIconSize - w) / 2,
                    (kIconSize - h) / 2 + (icon == mb::kIconWarning ? 3 : 0));
    }
    return bitmap;
}

struct ButtonSpec {
    int result;
    const char* en;
    const char* ja;
};

// Unknown button bits fall back to OK alone. Each list is in on-screen order, and its first entry
// becomes the default button.
std::vector<ButtonSpec> buttonsOf(unsigned flags) {
    const ButtonSpec ok{kIdOk, "OK", "OK"};
    const ButtonSpec cancel{kIdCancel, "Cancel", "キャンセル"};
    const ButtonSpec yes{kIdYes, "&Yes", "はい(&Y)"};
    const ButtonSpec no{kIdNo, "&No", "いいえ(&N)"};
    switch (flags & mb::kButtonsMask) {
        case mb::kOkCancel:
            return {ok, cancel};
        case mb::kYesNo:
            return {yes, no};
        case mb::kYesNoCancel:
            return {yes, no, cancel};
        default:
            return {ok};
    }
}

}  // namespace

int runMessageBox(wxWindow* owner, const std::string& text, const std::string& caption,
                  unsigned flags, LangId language) {
    const std::vector<ButtonSpec> buttons = buttonsOf(flags);
    bool hasCancel = false;
    for (const auto& b : buttons) {
        hasCancel = hasCancel || b.result == kIdCancel;
    }
    // OK alone is closable with result kIdOk; Yes/No has two buttons and no Cancel, so it gets no
    // close box and Escape does nothing.
    const bool closable = hasCancel || buttons.size() == 1;
    const int escapeResult = hasCancel ? kIdCancel : kIdOk;

    // The owner is the parent only while it is on screen; otherwise the box is top-level and is
    // centred on the screen below.
    wxDialog box(owner != nullptr && owner->IsShownOnScreen() ? owner : nullptr, wxID_ANY,
                 fromUtf8(caption), wxDefaultPosition, wxDefaultSize,
                 wxCAPTION | wxSYSTEM_MENU | (closable ? wxCLOSE_BOX : 0), kMessageBoxName);
    const DialogFont face{language == kLangJapanese ? "MS UI Gothic" : "MS Shell Dlg", 9};
    box.SetFont(wxFont(wxFontInfo(9).FaceName(fromUtf8(WxBackend::resolveFace(face, language)))));

    auto* top = new wxBoxSizer(wxVERTICAL);
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    const wxBitmap icon = drawIcon(flags & mb::kIconMask);
    if (icon.IsOk()) {
        row->Add(new wxStaticBitmap(&box, wxID_ANY, icon), 0, wxALL | wxALIGN_TOP, 12);
    }
    auto* label = new wxStaticText(&box, wxID_ANY, wxString());
    // SetLabelText takes the text literally, so an '&' in the message is shown rather than taken
    // as a mnemonic.
    label->SetLabelText(fromUtf8(text));
    row->Add(label, 1, wxALL | wxALIGN_CENTRE_VERTICAL, 12);
    top->Add(row, 1, wxEXPAND | wxLEFT | wxRIGHT, 8);

    auto* bar = new wxBoxSizer(wxHORIZONTAL);
    wxButton* first = nullptr;
    for (const auto& button : buttons) {
        auto* b = new wxButton(&box, wxID_ANY,
                               fromUtf8(language == kLangJapanese ? button.ja : button.en));
        const int result = button.result;
        // Capturing box by reference holds because the box lives in this frame until ShowModal
        // returns.
        b->Bind(wxEVT_BUTTON, [&box, result](wxCommandEvent&) { box.EndModal(result); });
        bar->Add(b, 0, wxALL, 4);
        if (first == nullptr) {
            first = b;
        }
    }
    top->Add(bar, 0, wxALIGN_CENTRE_HORIZONTAL | wxBOTTOM, 8);
    box.SetSizerAndFit(top);
    if (first != nullptr) {
        // As default button, the first one is what Enter presses.
        first->SetDefault();
        first->SetFocus();
    }

    // A close that can be vetoed is refused for a box that is not closable; one that cannot be
    // vetoed still ends the loop with escapeResult.
    box.Bind(wxEVT_CLOSE_WINDOW, [&box, closable, escapeResult](wxCloseEvent& e) {
        if (!closable && e.CanVeto()) {
            e.Veto();
            return;
        }
        box.EndModal(escapeResult);
    });
    // Escape is consumed in every case, closable or not; other keys are passed on by Skip.
    box.Bind(wxEVT_CHAR_HOOK, [&box, closable, escapeResult](wxKeyEvent& e) {
        if (e.GetKeyCode() == WXK_ESCAPE) {
            if (closable) {
                box.EndModal(escapeResult);
            }
            return;
        }
        e.Skip();
    });
    if (box.GetParent() != nullptr) {
        box.CentreOnParent();
    } else {
        box.CentreOnScreen();
    }
    return box.ShowModal();
}

}  // namespace vexa::ui
