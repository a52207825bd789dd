// The state the property page provider keeps per property sheet.
#pragma once

#include <cstdint>
#include <string>

#include "platform/win32/setup/device_setup.h"

namespace vexa::pp {

inline constexpr std::uint16_t kLanguageJapanese = 0;
inline constexpr std::uint16_t kLanguageEnglish = 1;

// One per property sheet: made by PardexPropPage, shared by the pages it adds,
// freed by the release callback of the last of them. Dialog thread only.
struct PropPageContext {
    win32::DeviceInfoSet* deviceInfoSet = nullptr;  // from the provider request
    win32::DeviceInfo* deviceInfoData = nullptr;    // identifies the board
    void* pageWindow = nullptr;                     // the page, set when its window is made
    std::string deviceName;    // the edit field's text (at most 255 characters), UTF-8
    std::string deviceIdText;  // DeviceID of the driver key (at most 7 characters)
    std::uint16_t language = kLanguageEnglish;
    std::uint16_t referenceCount = 0;  // pages added that still hold the context
};

// The device name as it was when a page was last opened, shared by every page
// of the process (as the provider's one global text).
extern std::string initialName;

}  // namespace vexa::pp
