// A dialog's window in wx: a wxDialog with the template's controls placed at their
// dialog-unit rectangles, converted with the dialog's font. Dialog thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/backend.h"

class wxDialog;
class wxWindow;

namespace vexa::ui {

class WxBackend;

// Whether the Close item of a dialog frame of this backend is enabled (true for
// other windows).
bool frameCloseEnabled(const wxWindow* frame);

class WxWindow final : public WindowPeer {
public:
    WxWindow(WxBackend& backend, Dialog& dialog, const DialogTemplate& tmpl, LangId language,
             wxWindow* owner);
    ~WxWindow() override;  // destroys the wx window
    WxWindow(const WxWindow&) = delete;
    WxWindow& operator=(const WxWindow&) = delete;

    wxDialog* frame() const { return frame_; }
    wxWindow* control(int id) const;
    // The number of the control that has the keyboard focus, kIdStatic for none.
    int focusedId() const;

    void setCaption(const std::string& text) override;
    std::string caption() const override;
    void setText(int id, const std::string& text) override;
    std::string text(int id) const override;
    void enable(int id, bool enabled) override;
    bool isEnabled(int id) const override;
    void setChecked(int id, bool checked) override;
    bool isChecked(int id) const override;
    void setFocus(int id) override;
    void setFont(int id, const DialogFont& font) override;
    void setIcon(const IconImage& icon, int iconId, bool big) override;
    void enableClose(bool enabled) override;
    // False for a window of style wstyle::kDisabled: it looks as any other (its
    // texts are not grayed) but drops the user's keys and notifications.
    bool takesInput() const { return (windowStyle_ & wstyle::kDisabled) == 0; }
    // Centres the window as its style asks: on the screen, or over its owner when
    // that is on the screen.
    void centre();
    int insertColumn(int id, int index, const Column& column) override;
    int columnCount(int id) const override;
    Column column(int id, int index) const override;
    int insertRow(int id, int index, const std::string& text) override;
    bool setCell(int id, int row, int column, const std::string& text) override;
    std::string cell(int id, int row, int column) const override;
    int rowCount(int id) const override;
    bool deleteRow(int id, int row) override;
    void clearRows(int id) override;
    bool setRowState(int id, int row, unsigned mask, unsigned state) override;
    unsigned rowState(int id, int row) const override;
    void ensureVisible(int id, int row) override;
    void setExtendedStyle(int id, std::uint32_t mask, std::uint32_t styles) override;
    std::uint32_t extendedStyle(int id) const override;

private:
    struct Entry {
        int id;
        ControlKind kind;
        std::uint32_t style;
        wxWindow* window;
        std::string text;  // as last set (labels keep it verbatim)
        std::uint32_t extendedStyle = 0;
    };
    Entry* find(int id);
    const Entry* find(int id) const;
    void build(const DialogTemplate& tmpl, LangId language);
    void bindEvents(Entry& entry);

    // Marks a change the program makes: the toolkit's notifications during it are
    // not the user's and are not passed on.
    struct Quiet {
        explicit Quiet(bool& flag) : flag_(flag), old_(flag) { flag_ = true; }
        ~Quiet() { flag_ = old_; }
        bool& flag_;
        bool old_;
    };

    WxBackend& backend_;
    Dialog& dialog_;
    // False once this window is gone; event handlers queued for later check it.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    bool quiet_ = false;
    LangId language_;
    std::uint32_t windowStyle_ = 0;
    wxDialog* frame_ = nullptr;
    std::vector<Entry> entries_;
};

}  // namespace vexa::ui
