#include "platform/ui/wx/screenshot.h"

#include <wx/dcmemory.h>
#include <wx/dcscreen.h>
#include <wx/toplevel.h>
#include <wx/wx.h>

#include <cstdio>

#include "platform/ui/wx/wx_text.h"

namespace vexa::ui {

bool saveScreenshot(wxWindow* window, const std::string& pngPath) {
    if (window == nullptr || !window->IsShownOnScreen()) {
        return false;
    }
    window->Update();
    const wxSize client = window->GetClientSize();
    const wxPoint origin = window->ClientToScreen(wxPoint(0, 0));
    wxBitmap area(client.x, client.y, 24);
    {
        wxScreenDC screen;
        wxMemoryDC mem(area);
        if (!mem.Blit(0, 0, client.x, client.y, &screen, origin.x, origin.y)) {
            return false;
        }
    }

    wxString title;
    if (auto* top = wxDynamicCast(window, wxTopLevelWindow)) {
        title = top->GetTitle();
    }
    const wxFont titleFont = window->GetFont().Bold();
    const int border = 1;
    wxCoord textWidth = 0;
    wxCoord textHeight = 0;
    {
        wxMemoryDC probe;
        probe.SetFont(titleFont);
        probe.GetTextExtent(title.empty() ? wxString("X") : title, &textWidth, &textHeight);
    }
    const int titleHeight = textHeight + 10;
    wxBitmap full(client.x + 2 * border, client.y + titleHeight + 2 * border, 24);
    {
        wxMemoryDC dc(full);
        dc.SetBackground(wxBrush(wxColour(64, 64, 64)));
        dc.Clear();
        const wxRect bar(border, border, client.x, titleHeight);
        dc.GradientFillLinear(bar, wxColour(31, 58, 110), wxColour(70, 110, 170), wxEAST);
        dc.SetFont(titleFont);
        dc.SetTextForeground(*wxWHITE);
        dc.DrawText(title, border + 8, border + (titleHeight - textHeight) / 2);
        // The close box.
        const int box = titleHeight - 8;
        const wxRect close(border + client.x - box - 4, border + 4, box, box);
        dc.SetPen(wxPen(*wxWHITE, 2));
        dc.SetBrush(*wxTRANSPARENT_BRUSH);
        dc.DrawLine(close.GetLeft() + 3, close.GetTop() + 3, close.GetRight() - 2,
                    close.GetBottom() - 2);
        dc.DrawLine(close.GetRight() - 2, close.GetTop() + 3, close.GetLeft() + 3,
                    close.GetBottom() - 2);
        dc.DrawBitmap(area, border, border + titleHeight);
    }
    const std::string partial = pngPath + ".part";
    if (!full.ConvertToImage().SaveFile(fromUtf8(partial), wxBITMAP_TYPE_PNG)) {
        return false;
    }
    return std::rename(partial.c_str(), pngPath.c_str()) == 0;
}

}  // namespace vexa::ui
