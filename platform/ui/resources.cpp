#include "platform/ui/resources.h"

#include <utility>

namespace vexa::ui {

LangId resourceLanguage() {
    return win32::threadUiLanguage();
}

const ControlTemplate* DialogTemplate::control(int controlId) const {
    for (const auto& c : controls) {
        if (c.id == controlId) {
            return &c;
        }
    }
    return nullptr;
}

RelaidTemplate relaid(const DialogTemplate& base, std::initializer_list<LayoutMove> moves) {
    auto copy = std::make_shared<DialogTemplate>(base);
    copy->japanese = nullptr;
    std::string unmatched;
    for (const LayoutMove& move : moves) {
        ControlTemplate* found = nullptr;
        for (auto& c : copy->controls) {
            if (move.id != kIdStatic ? c.id == move.id
                                     : c.id == kIdStatic && c.text.en == move.label) {
                found = &c;
                break;
            }
        }
        if (found == nullptr) {
            if (unmatched.empty()) {
                unmatched =
                    move.id != kIdStatic ? std::to_string(move.id) : "\"" + move.label + "\"";
            }
            continue;
        }
        found->rect = move.rect;
    }
    return RelaidTemplate{std::move(copy), std::move(unmatched)};
}

std::string StringTable::load(int number, LangId language) const {
    auto it = entries_.find(number);
    return it == entries_.end() ? std::string() : it->second.in(language);
}

}  // namespace vexa::ui
