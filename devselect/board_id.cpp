// The registry is read through the store itself: the values of a subkey are
// needed in their registry order (BoardID against ModuleID) and with their names
// as written (the comparison is case-sensitive), which the registry view of
// platform/win32 does not enumerate.
#include "devselect/board_id.h"

#include <cstring>
#include <optional>

#include "devselect/device_list.h"
#include "platform/registry/registry_store.h"
#include "platform/win32/language.h"
#include "platform/win32/root.h"

namespace vexa::devselect {
namespace {

using registry::ValueType;

constexpr std::size_t kMaxSubkeyChars = 16;
constexpr std::size_t kMaxValueNameChars = 200;
constexpr std::size_t kMaxDataBytes = 512;  // wide text: 255 characters and the terminator
constexpr std::uint16_t kCategoryType = 12;

// Number of characters (code points) of UTF-8 text.
std::size_t characters(const std::string& text) {
    std::size_t n = 0;
    for (unsigned char c : text) {
        n += (c & 0xC0) != 0x80;
    }
    return n;
}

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

// Bytes the text takes as wide data with its terminator.
std::size_t wideBytes(const std::string& text) {
    std::size_t units = 1;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if ((c & 0xC0) != 0x80) {
            units += c >= 0xF0 ? 2 : 1;  // four-byte sequences need a surrogate pair
        }
    }
    return units * 2;
}

std::optional<std::uint16_t> firstWord(const registry::Value& value) {
    switch (value.type) {
        case ValueType::Dword:
            return static_cast<std::uint16_t>(value.number & 0xFFFF);
        case ValueType::Binary:
            if (value.bytes.size() >= 2) {
                return static_cast<std::uint16_t>(value.bytes[0] | (value.bytes[1] << 8));
            }
            return std::nullopt;
        default:
            return std::nullopt;
    }
}

}  // namespace

int FindBoardId(registry::Store& store, const char* deviceName, std::string& boardId) {
    const std::string classKey = kDeviceClassKey;
    auto exists = store.keyExists(classKey);
    if (!exists || !*exists || deviceName == nullptr) {
        return 0;
    }
    // The given name, at most one name field long, as wide (here UTF-8) text.
    std::string given(deviceName, strnlen(deviceName, kNameSize));
    given = win32::narrowToUtf8(given);

    for (std::uint32_t index = 0;; ++index) {
        auto subkey = store.enumKey(classKey, index);
        if (!subkey) {
            break;
        }
        if (characters(*subkey) > kMaxSubkeyChars) {
            continue;
        }
        const std::string path = classKey + "\\" + *subkey;
        auto category = store.queryValue(path, "CategoryType");
        if (!category || firstWord(*category) != kCategoryType) {
            continue;
        }
        auto values = store.listValues(path);
        if (!values) {
            continue;
        }
        std::string name;
        std::string id;
        for (const auto& v : *values) {
            if (v.value.type != ValueType::Sz || characters(v.name) > kMaxValueNameChars ||
                wideBytes(v.value.text) > kMaxDataBytes) {
                continue;
            }
            if (v.name == "DeviceName") {
                name = v.value.text;
            } else if (v.name == "BoardID" || v.name == "ModuleID") {
                id = v.value.text;
            }
        }
        if (name == given) {
            boardId = firstCharacters(id, kBoardIdChars);
        }
    }
    return 0;
}

int FindBoardId(const char* deviceName, std::string& boardId) {
    auto store = registry::Store::open(win32::systemRoot());
    if (!store) {
        return 0;
    }
    return FindBoardId(*store, deviceName, boardId);
}

}  // namespace vexa::devselect
