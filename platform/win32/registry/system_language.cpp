/*
 * Reads the InstallLanguage text value under the machine's Nls\Language key and parses it as a
 * hexadecimal language identifier, returning English (US) on any failure.
 */
#include "platform/win32/registry/system_language.h"

#include <cstdlib>
#include <string>

#include "platform/win32/registry/registry.h"

namespace vexa::win32 {

LangId systemDefaultUiLanguage() {
    HKey key = kNoKey;
    if (regOpenKey(kHkeyLocalMachine, kNlsLanguageKey, &key) != RegStatus::kSuccess) {
        return kLangEnglishUs;
    }
    char text[16] = {};
    std::uint32_t type = 0;
    std::uint32_t bytes = sizeof text;
    const RegStatus s = regQueryValue(key, kInstallLanguageValue, &type, text, &bytes);
    regCloseKey(key);
    if (s != RegStatus::kSuccess || type != kRegSz || text[0] == '\0') {
        return kLangEnglishUs;
    }
    char* end = nullptr;
    // Base 16 with the end checked: "0411" gives 0x411 (1041); "04x1" stops at x and is refused
    // below.
    const unsigned long id = std::strtoul(text, &end, 16);
    if (*end != '\0' || id == 0 || id > 0xFFFF) {
        return kLangEnglishUs;
    }
    return static_cast<LangId>(id);
}

}  // namespace vexa::win32
