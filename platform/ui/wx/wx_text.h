// UTF-8 text to and from wxString.
#pragma once

#include <wx/string.h>

#include <string>

namespace vexa::ui {

inline wxString fromUtf8(const std::string& text) {
    return wxString::FromUTF8(text.data(), text.size());
}

inline std::string toUtf8(const wxString& text) {
    const wxScopedCharBuffer buffer = text.utf8_str();
    return std::string(buffer.data(), buffer.length());
}

}  // namespace vexa::ui
