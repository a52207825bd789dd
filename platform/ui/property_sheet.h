// Property sheets and their pages (the platform's common-controls property
// sheets): a sheet is one window with a caption, the visible page's controls in
// a frame, and the buttons OK, Cancel and Apply; a page is a template of its own
// (controls by number, its own language and font) plus a class whose handlers
// are bound by control number in a message map, as a dialog's are.
//
//   class CMyPage : public ui::PropertyPage {
//   public:
//       CMyPage(const ui::DialogTemplate& t, ui::LangId lang) : PropertyPage(t, lang) {
//           messageMap({ui::onClicked(1006, &CMyPage::onTool)});
//       }
//       ui::ApplyResult onApply() override { ... }
//   };
//   ui::PropSheetPageDesc desc{std::make_unique<CMyPage>(...), &release, context};
//   ui::PropSheetPageRecord* page = ui::createPropertySheetPage(std::move(desc));
//   addPage(page, lParam);  // the sheet's add function, or destroyPropertySheetPage(page)
//
// Notices a page gets: onInitDialog when its controls are made (once per sheet
// window), onApply when the user presses OK or Apply (every page whose controls
// were made; its result may keep the sheet open), onReset on Cancel. The release
// callback of a page runs once, when the page is destroyed: by the sheet that
// holds it, or by destroyPropertySheetPage for a page that no sheet took.
//
// Headless, a sheet dumps as one window: `window PAGE-TEMPLATE "CAPTION"`, the
// frame with the page's caption, the page's controls by their numbers, then OK
// (1), Cancel (2) and Apply (12321). All of it runs on the dialog thread.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/dialog.h"

namespace vexa::ui {

// The sheet's own buttons.
inline constexpr int kIdApplyNow = 0x3021;  // "Apply"
inline constexpr int kIdSheetFrame = kIdStatic;

// What a page answers to the Apply notice (PSNRET_*).
enum class ApplyResult : int {
    kNoError = 0,              // applied; the sheet may close
    kInvalid = 1,              // not applied; the sheet stays open, this page shown
    kInvalidNoChangePage = 2,  // the same, keeping the page that is shown
};

class PropertySheet;

class PropertyPage {
public:
    // `language`: the language of the page's template (its texts and font).
    PropertyPage(const DialogTemplate& tmpl, LangId language);
    virtual ~PropertyPage();
    PropertyPage(const PropertyPage&) = delete;
    PropertyPage& operator=(const PropertyPage&) = delete;

    const DialogTemplate& pageTemplate() const { return tmpl_; }
    LangId language() const { return language_; }
    // The sheet showing the page, or null.
    PropertySheet* sheet() const { return sheet_; }
    bool hasWindow() const;

    // The page's controls while its sheet shows it (otherwise nothing happens and
    // getters give empty/false).
    void setItemText(int id, const std::string& text);
    std::string itemText(int id) const;
    void enableItem(int id, bool enabled);
    bool isItemEnabled(int id) const;
    void gotoItem(int id);
    // Tells the sheet that the page holds changes: Apply becomes available.
    void setChanged();

protected:
    virtual bool onInitDialog() { return true; }
    virtual ApplyResult onApply() { return ApplyResult::kNoError; }
    virtual void onReset() {}

    template <class D>
    void messageMap(std::initializer_list<MessageMapEntry<D>> entries) {
        D* self = static_cast<D*>(this);
        for (const auto& e : entries) {
            if (!e.isMessage) {
                auto fn = e.command;
                commands_.push_back({e.id, e.code, [self, fn] { (self->*fn)(); }});
            }
        }
    }

private:
    friend class PropertySheet;
    struct CommandBinding {
        int id;
        Notify code;
        std::function<void()> handler;
    };
    // True when a handler of the page is bound to the command.
    bool command(int id, Notify code);

    const DialogTemplate& tmpl_;
    LangId language_;
    PropertySheet* sheet_ = nullptr;
    bool initialised_ = false;
    std::vector<CommandBinding> commands_;
};

// The release callback's notices (PSPCB_*); `lParam` is the page's parameter.
enum class PageCallbackMessage : unsigned { kAddRef = 0, kRelease = 1, kCreate = 2 };
using PageCallback = void (*)(PageCallbackMessage message, std::intptr_t lParam);

// What a page is made from (PROPSHEETPAGE).
struct PropSheetPageDesc {
    std::unique_ptr<PropertyPage> page;
    PageCallback callback = nullptr;  // called with kRelease when the page goes
    std::intptr_t lParam = 0;
};

// A page made and not yet destroyed (HPROPSHEETPAGE).
struct PropSheetPageRecord;

// CreatePropertySheetPage: null when `desc` holds no page.
PropSheetPageRecord* createPropertySheetPage(PropSheetPageDesc desc);
// DestroyPropertySheetPage: runs the release callback and frees the page. For a
// page no sheet took (a sheet destroys its own pages). False for null.
bool destroyPropertySheetPage(PropSheetPageRecord* page);

class PropertySheet : private DialogTemplate, public Dialog {
public:
    static constexpr std::size_t kMaxPages = 64;

    // `caption`: the sheet's caption as it stands. `owner`: the dialog it is shown over.
    explicit PropertySheet(std::string caption, Dialog* owner = nullptr);
    ~PropertySheet() override;  // destroys every page it holds (their release callbacks run)

    // Takes the page (PropSheet_AddPage); false when the sheet is full or the page null.
    bool addPage(PropSheetPageRecord* page);
    std::size_t pageCount() const { return pages_.size(); }
    PropertyPage* page(std::size_t index) const;

    // Shows the sheet with its first page; returns kIdOk or kIdCancel (-1 on a quit,
    // 0 without pages).
    int doModal();

    // A page's setChanged.
    void pageChanged(PropertyPage& page);

protected:
    bool onInitDialog() override;
    void onOK() override;
    void onCancel() override;
    bool onCommand(int id, Notify code) override;
    LangId windowLanguage() const override;

private:
    // The window's template: the frame, the visible page's controls (their texts in
    // the page's language), the buttons.
    void buildWindowTemplate();
    // Apply notices to every page whose controls were made; false when one refused.
    bool applyPages();

    std::string caption_;
    std::vector<PropSheetPageRecord*> pages_;
    std::size_t active_ = 0;
};

}  // namespace vexa::ui
