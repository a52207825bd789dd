// Screenshots of wx windows for people to look at (tests under Xvfb, the README).
//
// The window's client area is read back from the X server (as it shows it, on a
// connection of the reader's own; wx's screen device caches the screen); the X server under test
// runs without a window manager, so the frame and title bar (caption, close box)
// are drawn around it here in the window's font.
#pragma once

#include <string>

class wxWindow;

namespace vexa::ui {

// Saves `window` as a PNG file; false when it cannot be read or written.
bool saveScreenshot(wxWindow* window, const std::string& pngPath);

}  // namespace vexa::ui
