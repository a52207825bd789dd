/*
 * Saves a window as a PNG. The client area's pixels are read back from the X server over a
 * separate Xlib connection into a wxImage, then drawn into a larger bitmap under a title bar and a
 * one-pixel frame painted here from the window's title, style flags and font. The PNG is written
 * to a .part file beside the target and renamed over it, so pngPath holds either the previous file
 * or the whole new one.
 */
#include "platform/ui/wx/screenshot.h"

#include <wx/dcmemory.h>
#include <wx/toplevel.h>
#include <wx/wx.h>

// Before Xlib, whose macros (Status) would break the layer's headers.
#include "platform/ui/wx/wx_window.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>

#include "platform/ui/wx/wx_text.h"

namespace vexa::ui {
namespace {

// The screen's pixels in `rect`, as the X server shows them (windows included), on
// a connection of our own.
bool readScreen(const wxRect& rect, wxImage& image) {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        return false;
    }
    // rect is in root-window coordinates, which saveScreenshot supplies as the client area's
    // screen position.
    XImage* x = XGetImage(display, DefaultRootWindow(display), rect.x, rect.y,
                          static_cast<unsigned>(rect.width), static_cast<unsigned>(rect.height),
                          AllPlanes, ZPixmap);
    bool ok = false;
    // Only images with all three colour masks set are converted; otherwise ok stays false.
    if (x != nullptr && x->red_mask != 0 && x->green_mask != 0 && x->blue_mask != 0) {
        auto channel = [](unsigned long pixel, unsigned long mask) {
            // Scales a masked field to 0..255: for a mask of 0xF800 the shift is 11 and max is 31,
            // so a field of 31 gives 255 and 16 gives 131.
            const int shift = __builtin_ctzl(mask);
            const unsigned long max = mask >> shift;
            return static_cast<unsigned char>(((pixel & mask) >> shift) * 255 / max);
        };
        // The image holds width times height RGB triples, filled row by row, three bytes per
        // pixel.
        image.Create(rect.width, rect.height);
        unsigned char* rgb = image.GetData();
        for (int yy = 0; yy < rect.height; ++yy) {
            for (int xx = 0; xx < rect.width; ++xx) {
                const unsigned long p = XGetPixel(x, xx, yy);
                *rgb++ = channel(p, x->red_mask);
                *rgb++ = channel(p, x->green_mask);
                *rgb++ = channel(p, x->blue_mask);
            }
        }
        ok = true;
    }
    // The XImage and the connection are released on every path once XOpenDisplay has succeeded.
    if (x != nullptr) {
        XDestroyImage(x);
    }
    XCloseDisplay(display);
    return ok;
}

}  // namespace

bool saveScreenshot(wxWindow* window, const std::string& pngPath) {
    if (window == nullptr || !window->IsShownOnScreen()) {
        return false;
    }
    // Refresh then Update repaints the window now, so the X server shows its current content when
    // the pixels are read.
    window->Refresh();
    window->Update();
    const wxSize client = window->GetClientSize();
    const wxPoint origin = window->ClientToScreen(wxPoint(0, 0));
    wxImage pixels;
    if (!readScreen(wxRect(origin, client), pixels)) {
        return false;
    }
    const wxBitmap area(pixels);

    wxString title;
    bool captioned = true;
    bool closable = true;
    bool minimizable = false;
    if (auto* top = dynamic_cast<wxTopLevelWindow*>(window)) {
        title = top->GetTitle();
        captioned = top->HasFlag(wxCAPTION);
        minimizable = top->HasFlag(wxMINIMIZE_BOX);
        // The close box is drawn active only when the style has one and frameCloseEnabled reports
        // it enabled.
        closable = top->HasFlag(wxCLOSE_BOX) && frameCloseEnabled(top);
    }
    const wxFont titleFont = window->GetFont().Bold();
    const int border = 1;
    wxCoord textWidth = 0;
    wxCoord textHeight = 0;
    {
        wxMemoryDC probe;
        probe.SetFont(titleFont);
        // An empty title is measured as "X" so that the bar keeps a text's height.
        probe.GetTextExtent(title.empty() ? wxString("X") : title, &textWidth, &textHeight);
    }
    // With a text height of 15 the bar is 25 pixels high and each box 17 pixels square, 4 pixels
    // in from the bar's top and right edges.
    const int titleHeight = captioned ? textHeight + 10 : 0;
    // The frame adds one border pixel on each side around the title bar and the client area.
    wxBitmap full(client.x + 2 * border, client.y + titleHeight + 2 * border, 24);
    {
        wxMemoryDC dc(full);
        dc.SetBackground(wxBrush(wxColour(64, 64, 64)));
        dc.Clear();
        if (captioned) {
            const wxRect bar(border, border, client.x, titleHeight);
            dc.GradientFillLinear(bar, wxColour(31, 58, 110), wxColour(70, 110, 170), wxEAST);
            dc.SetFont(titleFont);
            dc.SetTextForeground(*wxWHITE);
            dc.DrawText(title, border + 8, border + (titleHeight - textHeight) / 2);
            // The close box (gray while Close is grayed), then the minimize box.
            const int box = titleHeight - 8;
            const wxRect close(border + client.x - box - 4, border + 4, box, box);
            dc.SetPen(wxPen(closable ? *wxWHITE : wxColour(140, 150, 170), 2));
            dc.SetBrush(*wxTRANSPARENT_BRUSH);
            dc.DrawLine(close.GetLeft() + 3, close.GetTop() + 3, close.GetRight() - 2,
                        close.GetBottom() - 2);
            dc.DrawLine(close.GetRight() - 2, close.GetTop() + 3, close.GetLeft() + 3,
                        close.GetBottom() - 2);
            if (minimizable) {
                dc.SetPen(wxPen(*wxWHITE, 2));
                // The minimize box sits 4 pixels left of the close box and is drawn as a single
                // bottom line.
                const wxRect min(close.GetLeft() - box - 4, close.GetTop(), box, box);
                dc.DrawLine(min.GetLeft() + 3, min.GetBottom() - 2, min.GetRight() - 2,
                            min.GetBottom() - 2);
            }
        }
        dc.DrawBitmap(area, border, border + titleHeight);
    }
    const std::string partial = pngPath + ".part";
    if (!full.ConvertToImage().SaveFile(fromUtf8(partial), wxBITMAP_TYPE_PNG)) {
        return false;
    }
    // rename replaces an existing file at pngPath; if it fails, false is returned and the .part
    // file stays.
    return std::rename(partial.c_str(), pngPath.c_str()) == 0;
}

}  // namespace vexa::ui
