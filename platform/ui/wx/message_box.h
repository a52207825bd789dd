// The message box of the wx backend: a dialog of its own (GTK's message dialog
// drops the icons), with the icon drawn, the text, and the buttons of the box's
// kind in the Windows order (OK | OK Cancel | Yes No | Yes No Cancel), centred
// under the text, labelled in the box's language. Dialog thread only.
#pragma once

#include <string>

#include "platform/ui/resources.h"

class wxWindow;

namespace vexa::ui {

// Name of the box's window (wxWindow::GetName), for tests that look for it.
inline constexpr const char* kMessageBoxName = "vexa-message-box";

// Shows the box modally over `owner` (centred on it when it is on the screen,
// else on the screen) and returns kIdOk, kIdCancel, kIdYes or kIdNo. `flags`:
// the mb:: bits. Enter presses the first button; Escape and the close box answer
// Cancel (OK for a box of OK alone); a Yes/No box has no close box and ignores
// Escape.
int runMessageBox(wxWindow* owner, const std::string& text, const std::string& caption,
                  unsigned flags, LangId language);

}  // namespace vexa::ui
