/*
 * Builds and searches the process's table of boards. scanDeviceClass reads each class subkey
 * through readBoard, either from one bulk read of the key or by opening the subkeys one by one,
 * and collects the results in a scratch list. It then turns each symbolic name into a path and
 * keeps only the boards whose device can be opened, copying them into slots from index 0. The find
 * functions scan all slots in order.
 */
#include "dll/device_table.h"

#include <strings.h>
#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vexa::dll {
namespace {

// Copies `text` (at most `size` bytes, up to its first NUL) into `field`, cut to fit
// and NUL-terminated.
template <std::size_t N>
void copyField(char (&field)[N], const char* text, std::size_t size) {
    std::size_t length = 0;
    // Stops at whichever comes first: `size` bytes read, the field full less one byte for the NUL,
    // or a NUL in the text. With N 4 and "abcdef", length ends at 3 and the field holds "abc".
    while (length < size && length + 1 < N && text[length] != '\0') {
        ++length;
    }
    std::memcpy(field, text, length);
    field[length] = '\0';
}

template <std::size_t N>
void copyField(char (&field)[N], const std::vector<std::uint8_t>& bytes) {
    copyField(field, reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::uint32_t littleEndian32(const std::vector<std::uint8_t>& bytes) {
    std::uint32_t value = 0;
    // Bytes beyond the fourth are ignored, and a shorter value fills only the low bytes: {0x0C}
    // gives 12, and an empty value gives 0.
    for (std::size_t i = 0; i < bytes.size() && i < 4; ++i) {
        value |= std::uint32_t{bytes[i]} << (8 * i);
    }
    return value;
}

// One board as the scan reads it from its class subkey.
struct ScannedBoard {
    char deviceName[100];
    char symbolicName[256];
    char boardText[256];
    std::uint16_t deviceId;
    std::uint32_t deviceType;
};

// A class subkey's values, read one at a time from its open key or taken from a
// whole read of the class key: `query(name, maxBytes)` as RegistryKey::queryValue.
using ValueQuery =
    std::function<std::optional<std::vector<std::uint8_t>>(const char*, std::size_t)>;

// Reads one class subkey into `board`; false when the subkey is not a board of this
// kind or its DriverDesc has no blank.
bool readBoard(const ValueQuery& query, ScannedBoard& board) {
    auto category = query("CategoryType", 4);
    // Only the low 16 bits of CategoryType are compared, so 0x0001000C still counts as a board; a
    // missing value rejects the subkey.
    if (!category || (littleEndian32(*category) & 0xFFFF) != kBoardCategory) {
        return false;
    }
    if (auto symbolic = query("SymbolicName", 256)) {
        copyField(board.symbolicName, *symbolic);
    }
    std::string description;
    if (auto desc = query("DriverDesc", 512)) {
        description.assign(reinterpret_cast<const char*>(desc->data()), desc->size());
        // Cuts the text at its first NUL, dropping the terminator and anything after it that the
        // registry data carried.
        description.resize(std::strlen(description.c_str()));
    }
    const std::size_t blank = description.find(' ');
    if (blank == std::string::npos) {
        return false;
    }
    // Everything after the first blank is kept: "A B C" gives "B C".
    copyField(board.boardText, description.c_str() + blank + 1, description.size() - blank - 1);
    // This is one byte beyond the 512 queried, so the longest DeviceID still gets its NUL; with no
    // DeviceID the text stays empty and the id is 0.
    char idText[513] = {};
    if (auto id = query("DeviceID", 512)) {
        copyField(idText, *id);
    }
    board.deviceId = parseDeviceId(idText);
    if (auto type = query("DeviceType", 4)) {
        board.deviceType = littleEndian32(*type);
    }
    if (auto name = query("DeviceName", 100)) {
        copyField(board.deviceName, *name);
    }
    return true;
}

}  // namespace

void DeviceSlot::reset() {
    std::memset(deviceName, 0, sizeof deviceName);
    std::memset(symbolicName, 0, sizeof symbolicName);
    std::memset(boardText, 0, sizeof boardText);
    handle = kNoHandle;
    refCount = 0;
    deviceId = kNoDeviceId;
    deviceType = 0;
    notifyThread = kNoHandle;
    notify.reset();
    notifyWindow = nullptr;
    // Only the callbacks are cleared under their lock, since the notification thread may copy them
    // at any time.
    std::lock_guard<std::mutex> guard(callbackLock);
    inputChangeProc = nullptr;
    inputChangeUser = nullptr;
    errorStatusProc = nullptr;
    errorStatusUser = nullptr;
}

int findSlotByName(const DeviceTable& table, const char* name) {
    for (std::size_t i = 0; i < kSlotCount; ++i) {
        if (std::strcmp(table.slots[i].deviceName, name) == 0) {
            return static_cast<int>(i);
        }
    }
    return kNoSlot;
}

int findSlotById(const DeviceTable& table, std::int32_t id) {
    // For example, 0x10005 looks for id 5, and 0xFFFF becomes -1.
    const auto wanted = static_cast<std::int16_t>(static_cast<std::uint32_t>(id) & 0xFFFF);
    for (std::size_t i = 0; i < kSlotCount; ++i) {
        if (static_cast<std::int32_t>(wanted) ==
            static_cast<std::int32_t>(table.slots[i].deviceId)) {
            return static_cast<int>(i);
        }
    }
    return kNoSlot;
}

bool toWin32Path(const char* source, char* target, std::size_t targetSize) {
    if (targetSize == 0) {
        return false;
    }
    // The result is built in a separate string before `target` is written, which is what lets
    // `target` be `source`.
    std::string path;
    if (source[0] != '\\') {
        path = source;
    } else if (source[1] == '?') {
        path = source;
        path[1] = '\\';
    } else if (source[1] == 'D') {
        // The length of the prefix "\DosDevices\"; a shorter text loses all of itself.
        constexpr std::size_t kDosDevicesPrefix = 12;
        const std::size_t length = std::strlen(source);
        path = "\\\\.\\";
        // With \DosDevices\X the 12-character prefix is dropped, giving \\.\X.
        path.append(source + std::min(length, kDosDevicesPrefix));
    } else {
        return false;
    }
    // A path too long for the target is cut to targetSize - 1 characters; targetSize 0 was refused
    // above because this subtraction would wrap.
    const std::size_t length = std::min(path.size(), targetSize - 1);
    std::memcpy(target, path.data(), length);
    target[length] = '\0';
    return true;
}

std::uint16_t parseDeviceId(const char* text) {
    while (*text == ' ' || *text == '\t' || *text == '\n' || *text == '\r' || *text == '\v' ||
           *text == '\f') {
        ++text;
    }
    bool negative = false;
    if (*text == '+' || *text == '-') {
        negative = *text == '-';
        ++text;
    }
    // Accumulated modulo 2^32, so an overlong number wraps instead of overflowing.
    std::uint32_t value = 0;
    while (*text >= '0' && *text <= '9') {
        value = value * 10 + static_cast<std::uint32_t>(*text - '0');
        ++text;
    }
    if (negative) {
        // This is negation in unsigned arithmetic, so "-1" gives 0xFFFF, which equals kNoDeviceId.
        // After the 16-bit cut, "70000" gives 4464, and " 12abc" gives 12.
        value = 0u - value;
    }
    return static_cast<std::uint16_t>(value & 0xFFFF);
}

void scanDeviceClass(DeviceTable& table, Registry& registry, DeviceFiles& devices) {
    std::unique_ptr<RegistryKey> classKey = registry.openMachineKey(kDeviceClassKey);
    if (!classKey) {
        return;
    }
    // Zeroed, so the record after the last board found has an empty name.
    std::vector<ScannedBoard> scratch(kSlotCount, ScannedBoard{});
    std::size_t found = 0;
    // A failed read resets the entry it may have partly written, so the next subkey starts on a
    // zeroed record and a rejected board leaves no fields behind.
    auto take = [&](const ValueQuery& query) {
        if (readBoard(query, scratch[found])) {
            ++found;
        } else {
            scratch[found] = ScannedBoard{};
        }
    };
    if (auto subkeys = classKey->readSubkeys()) {
        // The whole class key in one read.
        for (const RegistryKey::Subkey& subkey : *subkeys) {
            if (found == kSlotCount) {
                break;
            }
            // This matches the 100-byte name limit given to enumSubkey in the other branch, so
            // both ways of reading skip the same subkeys.
            if (subkey.name.size() + 1 > 100) {
                continue;  // a name longer than any board's subkey name
            }
            take([&](const char* name,
                     std::size_t maxBytes) -> std::optional<std::vector<std::uint8_t>> {
                for (const auto& [valueName, data] : subkey.values) {
                    // Value names are matched without regard to case, and the data is cut to
                    // `maxBytes`.
                    if (strcasecmp(valueName.c_str(), name) == 0) {
                        return std::vector<std::uint8_t>(
                            data.begin(), data.begin() + static_cast<std::ptrdiff_t>(
                                                             std::min(data.size(), maxBytes)));
                    }
                }
                return std::nullopt;
            });
        }
    } else {
        std::string subkeyName;
        for (std::uint32_t index = 0; found < kSlotCount; ++index) {
            const RegistryKey::Enum step = classKey->enumSubkey(index, 100, subkeyName);
            // An error ends the enumeration like the end of the list, keeping the boards already
            // read.
            if (step == RegistryKey::Enum::kNoMoreItems || step == RegistryKey::Enum::kError) {
                break;
            }
            if (step == RegistryKey::Enum::kMoreData) {
                continue;  // a name longer than any board's subkey name
            }
            std::unique_ptr<RegistryKey> boardKey = classKey->openSubkey(subkeyName);
            if (!boardKey) {
                continue;
            }
            take([&](const char* name, std::size_t maxBytes) {
                return boardKey->queryValue(name, maxBytes);
            });
        }
    }
    classKey.reset();

    std::size_t k = 0;
    // A record read without a DeviceName ends the copy, so boards found after it are not taken.
    for (std::size_t i = 0; i < found && scratch[i].deviceName[0] != '\0'; ++i) {
        const ScannedBoard& board = scratch[i];
        char path[256];
        if (!toWin32Path(board.symbolicName, path, sizeof path)) {
            continue;
        }
        if (!devices.deviceReachable(path)) {
            continue;
        }
        // Slots are filled densely from 0 in the order the boards pass; the handle, refCount and
        // notification fields of these slots are left as they were.
        DeviceSlot& slot = table.slots[k];
        std::memcpy(slot.deviceName, board.deviceName, sizeof slot.deviceName);
        std::memcpy(slot.symbolicName, board.symbolicName, sizeof slot.symbolicName);
        std::memcpy(slot.boardText, board.boardText, sizeof slot.boardText);
        slot.deviceId = board.deviceId;
        slot.deviceType = board.deviceType;
        ++k;
    }
    // An empty name marks the end of the list, which matters when fewer boards are found than a
    // previous scan left; a full table of 256 has no slot to mark.
    if (k < kSlotCount) {
        table.slots[k].deviceName[0] = '\0';
    }
}

}  // namespace vexa::dll
