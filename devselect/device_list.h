// The device list both tools build at start-up: every board the library knows and
// that can be opened at this moment, with its model name and board ID.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "dll/vexa.h"

namespace vexa::devselect {

// Field sizes. The name fields hold every name the library gives out (up to 99
// characters and the terminator), so no name is cut.
inline constexpr std::size_t kNameSize = QOR_DEVICE_NAME_SIZE;
inline constexpr std::size_t kBoardIdSize = 50;
inline constexpr std::size_t kMaxDevices = 256;  // the library's device table has 256 slots

// One board. Texts in the narrow (ANSI) encoding, NUL-terminated; an entry cleared
// to zero stands for nothing selected.
struct DeviceListEntry {
    std::int32_t reserved = 0;  // neither set nor read
    char deviceName[kNameSize] = {};
    char boardName[kNameSize] = {};
    std::int32_t unused1 = 0;  // -1 in every entry made; nothing reads them
    std::int32_t unused2 = 0;
    char boardIdText[kBoardIdSize] = {};
};

struct DeviceList {
    std::array<DeviceListEntry, kMaxDevices> entries{};
    std::uint32_t count = 0;
};

// The library calls the list is built with: the linked exports (VexaInitSet) or
// those bound at run time (VexaDiag).
struct DeviceLibrary {
    QorResult(QORAPI* queryDeviceName)(std::int32_t index, char* deviceName, char* modelName);
    QorResult(QORAPI* init)(const char* deviceName, std::int16_t* deviceId);
    QorResult(QORAPI* exit)(std::int32_t deviceId);
};

// Board ID text (UTF-8) of a device name; leaves `boardId` alone when none is found.
using BoardIdLookup = std::function<void(const char* deviceName, std::string& boardId)>;

// Fills `list` and returns its count. For index 0, 1, ...: QorQueryDeviceName;
// 20003 skips the index, any other failure ends the list; then QorInit on the name:
// success closes it again (QorExit) and appends the board with its board ID text;
// 8 to 11 (the library or driver file check failed) empty the list and end it;
// other codes leave the board out.
std::uint32_t BuildDeviceList(DeviceList& list, const DeviceLibrary& library,
                              const BoardIdLookup& findBoardId);

// Copies `text` into a NUL-terminated field of `size` bytes, cut to fit.
void copyField(char* field, std::size_t size, const std::string& text);

}  // namespace vexa::devselect
