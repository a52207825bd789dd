// The class key is read through the registry view of platform/win32 with the
// platform's wide buffer rules: subkey names of up to 16 characters, value
// names of up to 200, data of up to 512 bytes; what does not fit is passed over.
#include "devselect/board_id.h"

#include <cstring>
#include <optional>

#include "devselect/device_list.h"
#include "platform/win32/language.h"
#include "platform/win32/registry/registry.h"

namespace vexa::devselect {
namespace {

using win32::Charset;
using win32::HKey;
using win32::RegStatus;

constexpr std::size_t kMaxSubkeyChars = 16;
constexpr std::size_t kMaxValueNameChars = 200;
constexpr std::uint32_t kMaxDataBytes = 512;  // wide text: 255 characters and the terminator
constexpr std::uint16_t kCategoryType = 12;

std::string firstCharacters(const std::string& text, std::size_t count) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            if (n == count) {
                return text.substr(0, i);
            }
            ++n;
        }
    }
    return text;
}

// Wide text data (UTF-16LE, NUL-terminated) as UTF-8.
std::string wideText(const char* data, std::uint32_t bytes) {
    std::uint32_t units = 0;
    while (units * 2 + 1 < bytes && (data[units * 2] != 0 || data[units * 2 + 1] != 0)) {
        ++units;
    }
    auto text = win32::convertEncoding(std::string_view(data, units * 2), "UTF-16LE", "UTF-8");
    return text ? std::move(text).value() : std::string();
}

// The first 16 bits of the subkey's CategoryType data, whatever its type.
std::optional<std::uint16_t> categoryType(HKey key) {
    unsigned char data[kMaxDataBytes];
    std::uint32_t bytes = sizeof data;
    if (win32::regQueryValue(key, "CategoryType", nullptr, data, &bytes, Charset::kWide) !=
            RegStatus::kSuccess ||
        bytes < 2) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(data[0] | (data[1] << 8));
}

}  // namespace

int FindBoardId(const char* deviceName, std::string& boardId) {
    HKey classKey = win32::kNoKey;
    if (deviceName == nullptr ||
        win32::regOpenKey(win32::kHkeyLocalMachine, kDeviceClassKey, &classKey, Charset::kWide) !=
            RegStatus::kSuccess) {
        return 0;
    }
    // The given name, at most one name field long, as wide (here UTF-8) text.
    const std::string given =
        win32::narrowToUtf8(std::string(deviceName, strnlen(deviceName, kNameSize)));

    for (std::uint32_t index = 0;; ++index) {
        std::string subkey;
        const RegStatus listed =
            win32::regEnumKey(classKey, index, kMaxSubkeyChars + 1, subkey, Charset::kWide);
        if (listed == RegStatus::kMoreData) {
            continue;
        }
        if (listed != RegStatus::kSuccess) {
            break;
        }
        HKey board = win32::kNoKey;
        if (win32::regOpenKey(classKey, subkey, &board, Charset::kWide) != RegStatus::kSuccess) {
            continue;
        }
        if (categoryType(board) == kCategoryType) {
            std::string name;
            std::string id;
            for (std::uint32_t v = 0;; ++v) {
                std::string valueName;
                char data[kMaxDataBytes];
                std::uint32_t type = 0;
                std::uint32_t bytes = sizeof data;
                const RegStatus got =
                    win32::regEnumValue(board, v, kMaxValueNameChars + 1, valueName, &type, data,
                                        &bytes, Charset::kWide);
                if (got == RegStatus::kMoreData) {
                    continue;
                }
                if (got != RegStatus::kSuccess) {
                    break;
                }
                if (type != win32::kRegSz) {
                    continue;
                }
                if (valueName == "DeviceName") {
                    name = wideText(data, bytes);
                } else if (valueName == "BoardID" || valueName == "ModuleID") {
                    id = wideText(data, bytes);
                }
            }
            if (name == given) {
                boardId = firstCharacters(id, kBoardIdChars);
            }
        }
        win32::regCloseKey(board);
    }
    win32::regCloseKey(classKey);
    return 0;
}

}  // namespace vexa::devselect
