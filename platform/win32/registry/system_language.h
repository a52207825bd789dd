// The system's default user-interface language (GetSystemDefaultUILanguage): a
// setting of the system root, chosen when the system was installed, separate
// from the user's language (language.h, from the locale environment).
#pragma once

#include "platform/win32/language.h"

namespace vexa::win32 {

// Where the platform keeps it: the text value InstallLanguage, the language
// identifier in four hexadecimal digits ("0409" English, "0411" Japanese).
inline constexpr const char* kNlsLanguageKey = "SYSTEM\\CurrentControlSet\\Control\\Nls\\Language";
inline constexpr const char* kInstallLanguageValue = "InstallLanguage";

// Read from the registry of the system root at each call; English (1033) when
// the value is absent, not text or not a hexadecimal identifier.
LangId systemDefaultUiLanguage();

}  // namespace vexa::win32
