// User-interface language and the narrow (ANSI) text encoding, taken from the
// locale names in the environment, never from the C library's current locale:
// a program need not call setlocale and the locale need not be installed.
//
//   language: the locale named by LC_ALL, else LC_MESSAGES, else LANG; Japanese
//             ("ja", "ja_JP...") gives 1041, anything else 1033.
//   encoding: the codeset of LC_ALL, else LC_CTYPE, else LANG ("ja_JP.eucJP" ->
//             EUC-JP, "ja_JP.SJIS" -> CP932 (code page 932, whose 0x5C is the
//             backslash), ".UTF-8" -> UTF-8); UTF-8 when
//             none is named or iconv does not know the codeset.
// Empty variables count as unset.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/result.h"
#include "platform/win32/error.h"
#include "platform/win32/root.h"

namespace vexa::win32 {

using LangId = uint16_t;
inline constexpr LangId kLangEnglishUs = 1033;  // 0x0409
inline constexpr LangId kLangJapanese = 1041;   // 0x0411

LangId languageFromEnvironment(const EnvLookup& env);
// iconv name of the narrow encoding: "UTF-8", "EUC-JP", "CP932" or the codeset as named.
std::string narrowEncodingFromEnvironment(const EnvLookup& env);

// From the process environment, read at each call. The system's default UI
// language is a setting of the system root, not of the user: see
// registry/system_language.h.
LangId userDefaultLangId();  // GetUserDefaultLangID

// The calling thread's UI language: the one set for this thread, else the
// user default. Setting 0 returns the thread to the default. Returns the
// language now in effect.
LangId threadUiLanguage();
LangId setThreadUiLanguage(LangId language);

// The process's narrow encoding (from the environment at each call).
std::string narrowEncoding();

// Conversions through iconv. Characters the target cannot represent become '?'
// (to narrow) and invalid input bytes become U+FFFD (to UTF-8), as the
// platform's converters do. kInvalidParameter when iconv knows no such encoding.
Result<std::string, Error> convertEncoding(std::string_view text, std::string_view from,
                                           std::string_view to);
Result<std::string, Error> utf8ToNarrow(std::string_view utf8, std::string_view encoding);
Result<std::string, Error> narrowToUtf8(std::string_view narrow, std::string_view encoding);
// With the process's narrow encoding.
std::string utf8ToNarrow(std::string_view utf8);
std::string narrowToUtf8(std::string_view narrow);

}  // namespace vexa::win32
