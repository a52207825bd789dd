#include "platform/ui/resources.h"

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

std::string StringTable::load(int number, LangId language) const {
    auto it = entries_.find(number);
    return it == entries_.end() ? std::string() : it->second.in(language);
}

}  // namespace vexa::ui
