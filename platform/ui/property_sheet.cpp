/*
 * Builds one dialog window out of the shown page and the sheet's own buttons, and owns the page
 * records it has taken. The sheet is its own DialogTemplate: doModal fills that template from the
 * active page's layout and then runs the base dialog over it. Page records own their pages; after
 * addPage the sheet owns the records and releases them when it is destroyed. The sheet's
 * onInitDialog marks the shown page as initialised, and only initialised pages get control calls,
 * Apply and Reset. Page commands go from the sheet to the shown page's bindings.
 */
#include "platform/ui/property_sheet.h"

#include <algorithm>
#include <utility>

namespace vexa::ui {

// The handle a caller holds. Its address is the page's identity in addPage's duplicate check.
struct PropSheetPageRecord {
    PropSheetPageDesc desc;
};

namespace {

// The sheet's own texts, in the language of the dialog thread.
const Text kOkText{"OK", "OK"};
const Text kCancelText{"Cancel", "キャンセル"};
const Text kApplyText{"Apply", "適用"};

// Layout in the page's dialog units: the frame around the page, the buttons below.
constexpr int kMargin = 4;
constexpr int kFrameTop = 12;  // room for the frame's title above the page
constexpr int kButtonWidth = 50;
constexpr int kButtonHeight = 14;
constexpr int kButtonGap = 4;

// The callback runs while the record and its page still exist; deleting the record then destroys
// the page through the unique_ptr.
void release(PropSheetPageRecord* record) {
    if (record->desc.callback != nullptr) {
        record->desc.callback(PageCallbackMessage::kRelease, record->desc.lParam);
    }
    delete record;
}

}  // namespace

PropertyPage::PropertyPage(const DialogTemplate& tmpl, LangId language)
    : tmpl_(tmpl), language_(language) {}

PropertyPage::~PropertyPage() = default;

bool PropertyPage::hasWindow() const {
    // initialised_ is set only when the sheet's onInitDialog reaches this page, so calls made
    // before its controls exist do nothing.
    return sheet_ != nullptr && sheet_->hasWindow() && initialised_;
}

void PropertyPage::setItemText(int id, const std::string& text) {
    if (hasWindow()) {
        sheet_->setItemText(id, text);
    }
}

std::string PropertyPage::itemText(int id) const {
    return hasWindow() ? sheet_->itemText(id) : std::string();
}

void PropertyPage::enableItem(int id, bool enabled) {
    if (hasWindow()) {
        sheet_->enableItem(id, enabled);
    }
}

bool PropertyPage::isItemEnabled(int id) const {
    return hasWindow() && sheet_->isItemEnabled(id);
}

void PropertyPage::gotoItem(int id) {
    if (hasWindow()) {
        sheet_->gotoItem(id);
    }
}

// Forwarded even without a window; pageChanged decides whether Apply is enabled.
void PropertyPage::setChanged() {
    if (sheet_ != nullptr) {
        sheet_->pageChanged(*this);
    }
}

// The first binding matching both number and notice wins; later duplicates are never called.
bool PropertyPage::command(int id, Notify code) {
    for (const auto& binding : commands_) {
        if (binding.id == id && binding.code == code) {
            binding.handler();
            return true;
        }
    }
    return false;
}

PropSheetPageRecord* createPropertySheetPage(PropSheetPageDesc desc) {
    if (!desc.page) {
        return nullptr;
    }
    return new PropSheetPageRecord{std::move(desc)};
}

bool destroyPropertySheetPage(PropSheetPageRecord* page) {
    if (page == nullptr) {
        return false;
    }
    release(page);
    return true;
}

// DialogTemplate is the first base, so it is constructed before Dialog takes a reference to it;
// buildWindowTemplate fills it in later.
PropertySheet::PropertySheet(std::string caption, Dialog* owner)
    : DialogTemplate(),
      Dialog(static_cast<const DialogTemplate&>(*this), owner),
      caption_(std::move(caption)) {}

PropertySheet::~PropertySheet() {
    // The window goes first while the pages still exist; each page's back-pointer is cleared
    // before its record is released.
    destroyWindow();
    for (PropSheetPageRecord* record : pages_) {
        record->desc.page->sheet_ = nullptr;
        release(record);
    }
}

bool PropertySheet::addPage(PropSheetPageRecord* page) {
    // Rejecting a record already held keeps the destructor from releasing one record twice.
    if (page == nullptr || pages_.size() >= kMaxPages ||
        std::find(pages_.begin(), pages_.end(), page) != pages_.end()) {
        return false;
    }
    page->desc.page->sheet_ = this;
    pages_.push_back(page);
    return true;
}

PropertyPage* PropertySheet::page(std::size_t index) const {
    return index < pages_.size() ? pages_[index]->desc.page.get() : nullptr;
}

void PropertySheet::buildWindowTemplate() {
    // Needs a page at active_; doModal checks for pages and clamps active_ before calling this.
    const PropertyPage& shown = *pages_[active_]->desc.page;
    const LangId pageLanguage = shown.language();
    const DialogTemplate& pageTmpl = shown.pageTemplate().layout(pageLanguage);
    const LangId sheetLanguage = resourceLanguage();
    // Texts are already resolved to one language, so both versions carry the same string.
    auto fixed = [](const std::string& text) { return Text{text, text}; };

    DialogTemplate& t = *this;
    t.id = pageTmpl.id;
    t.caption = fixed(caption_);
    t.fontEn = t.fontJa = pageTmpl.font(pageLanguage);
    t.controls.clear();
    // For a 200 x 100 page: controls shift by (8, 16) and the frame is (4, 4, 208, 116); the sheet
    // is 216 wide; buttons sit at y 124, so cy is 142; x starts at 54 and the three buttons end at
    // 212, one margin from the edge.
    const int pageX = 2 * kMargin;
    const int pageY = kMargin + kFrameTop;
    t.controls.push_back(ControlTemplate{
        kIdSheetFrame,
        ControlKind::kGroupBox,
        fixed(pageTmpl.caption.in(pageLanguage)),
        {kMargin, kMargin, pageTmpl.cx + 2 * kMargin, pageTmpl.cy + kFrameTop + kMargin},
        0});
    for (const ControlTemplate& c : pageTmpl.controls) {
        ControlTemplate placed = c;
        placed.text = fixed(c.text.in(pageLanguage));
        placed.rect.x += pageX;
        placed.rect.y += pageY;
        t.controls.push_back(std::move(placed));
    }
    t.cx = pageTmpl.cx + 4 * kMargin;
    const int buttonsY = pageY + pageTmpl.cy + 2 * kMargin;
    t.cy = buttonsY + kButtonHeight + kMargin;
    const struct {
        int id;
        const Text& text;
        std::uint32_t style;
    } buttons[] = {{kIdOk, kOkText, style::kDefault},
                   {kIdCancel, kCancelText, 0},
                   {kIdApplyNow, kApplyText, style::kDisabled}};
    int x = t.cx - kMargin - 3 * kButtonWidth - 2 * kButtonGap;
    for (const auto& b : buttons) {
        t.controls.push_back(ControlTemplate{b.id,
                                             ControlKind::kPushButton,
                                             fixed(b.text.in(sheetLanguage)),
                                             {x, buttonsY, kButtonWidth, kButtonHeight},
                                             b.style});
        x += kButtonWidth + kButtonGap;
    }
}

int PropertySheet::doModal() {
    if (pages_.empty()) {
        return 0;
    }
    active_ = std::min(active_, pages_.size() - 1);
    buildWindowTemplate();
    // Cleared so only pages whose controls this window makes get Apply and Reset.
    for (PropSheetPageRecord* record : pages_) {
        record->desc.page->initialised_ = false;
    }
    return Dialog::doModal();
}

LangId PropertySheet::windowLanguage() const {
    return pages_.empty() ? resourceLanguage() : pages_[active_]->desc.page->language();
}

bool PropertySheet::onInitDialog() {
    PropertyPage& shown = *pages_[active_]->desc.page;
    shown.initialised_ = true;
    return shown.onInitDialog();
}

bool PropertySheet::onCommand(int id, Notify code) {
    // Apply is handled here whatever the outcome; it is disabled again only when every initialised
    // page accepted.
    if (id == kIdApplyNow && code == Notify::kClicked) {
        if (applyPages()) {
            enableItem(kIdApplyNow, false);
        }
        return true;
    }
    if (id == kIdOk || id == kIdCancel || pages_.empty()) {
        return false;
    }
    PropertyPage& shown = *pages_[active_]->desc.page;
    // Forwarded only when the number is a control of the shown page's layout.
    return shown.pageTemplate().layout(shown.language()).control(id) != nullptr &&
           shown.command(id, code);
}

bool PropertySheet::applyPages() {
    for (std::size_t i = 0; i < pages_.size(); ++i) {
        PropertyPage& p = *pages_[i]->desc.page;
        if (!p.initialised_) {
            continue;
        }
        if (p.onApply() != ApplyResult::kNoError) {
            return false;  // the page has said why; the sheet stays open
        }
        // A page's handler may have closed the sheet, so the loop stops instead of applying to the
        // rest.
        if (!hasWindow() || ended()) {
            return false;
        }
    }
    return true;
}

void PropertySheet::onOK() {
    if (applyPages()) {
        endDialog(kIdOk);
    }
}

void PropertySheet::onCancel() {
    // Every initialised page is reset, then the sheet ends with kIdCancel.
    for (PropSheetPageRecord* record : pages_) {
        if (record->desc.page->initialised_) {
            record->desc.page->onReset();
        }
    }
    endDialog(kIdCancel);
}

void PropertySheet::pageChanged(PropertyPage& page) {
    if (hasWindow() && page.initialised_) {
        enableItem(kIdApplyNow, true);
    }
}

}  // namespace vexa::ui
