// The page's templates (1000 Japanese, 1020 English), its control numbers and
// its message texts.
#pragma once

#include "platform/ui/resources.h"

namespace vexa::pp {

inline constexpr int kIdcDeviceName = 1002;  // edit: the device name (upper case as typed)
inline constexpr int kIdcBoardIdValue = 1003;
inline constexpr int kIdcBoardIdLabel = 1005;
inline constexpr int kIdcDiagnosis = 1006;    // starts VexaDiag
inline constexpr int kIdcInitSetting = 1052;  // starts VexaInitSet

inline constexpr int kIddPageJapanese = 1000;
inline constexpr int kIddPageEnglish = 1020;

const ui::DialogTemplate& pageTemplateJapanese();
const ui::DialogTemplate& pageTemplateEnglish();

// A message of the page: text and caption in both languages.
struct PageMessage {
    ui::Text text;
    ui::Text caption;
};
extern const PageMessage kNameEmpty;
extern const PageMessage kNameDuplicate;
extern const PageMessage kDeviceTypeUnknown;
// Names the page refuses because the name becomes part of a registry path and of
// a program's argument, and names the driver does not accept.
extern const PageMessage kNameCharacters;
extern const PageMessage kNameTooLong;
extern const PageMessage kNameNotWritten;

// The identification label for a DeviceType (empty for an unknown one).
ui::Text boardIdLabel(std::uint32_t deviceType);

}  // namespace vexa::pp
