/*
 * Implements the resource helpers: upper-casing ASCII and full-width Latin letters in UTF-8,
 * looking up controls by number, deriving a relaid copy of a template, and looking up string-table
 * texts by number.
 */
#include "platform/ui/resources.h"

#include <utility>

namespace vexa::ui {

LangId resourceLanguage() {
    return win32::threadUiLanguage();
}

std::string upperCaseLetters(const std::string& text) {
    std::string out = text;
    for (std::size_t i = 0; i < out.size(); ++i) {
        // Cast to unsigned char so bytes of 0x80 and above compare correctly against 0xEF.
        const auto c = static_cast<unsigned char>(out[i]);
        if (c >= 'a' && c <= 'z') {
            out[i] = static_cast<char>(c - 'a' + 'A');
        } else if (c == 0xEF && i + 2 < out.size() &&
                   static_cast<unsigned char>(out[i + 1]) == 0xBD &&
                   static_cast<unsigned char>(out[i + 2]) >= 0x81 &&
                   static_cast<unsigned char>(out[i + 2]) <= 0x9A) {
            // U+FF41..U+FF5A (EF BD 81..9A) -> U+FF21..U+FF3A (EF BC A1..BA)
            out[i + 1] = static_cast<char>(0xBC);
            out[i + 2] = static_cast<char>(static_cast<unsigned char>(out[i + 2]) + 0x20);
            // Skips the two rewritten bytes so the loop resumes after the whole character.
            i += 2;
        }
    }
    return out;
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
    // Cleared so that layout(kLangJapanese) on the copy returns the copy itself, not the base's
    // Japanese resource.
    copy->japanese = nullptr;
    std::string unmatched;
    for (const LayoutMove& move : moves) {
        ControlTemplate* found = nullptr;
        for (auto& c : copy->controls) {
            // Numbered controls match by number; unnumbered ones match only by English text, and
            // the first match wins.
            if (move.id != kIdStatic ? c.id == move.id
                                     : c.id == kIdStatic && c.text.en == move.label) {
                found = &c;
                break;
            }
        }
        if (found == nullptr) {
            // Only the first failing move is named; later moves are still applied.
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
