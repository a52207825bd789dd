// FindBoardId: the board ID text of a device name, from the device class key.
#pragma once

#include <string>

namespace vexa::devselect {

// The device setup class key, under HKEY_LOCAL_MACHINE.
inline constexpr const char* kDeviceClassKey =
    "SYSTEM\\CurrentControlSet\\Control\\Class\\{672377F8-A62F-4ED1-A715-A9DF12816CB3}";
// The board ID text is cut to this many characters.
inline constexpr std::size_t kBoardIdChars = 7;

// Searches every subkey of the class key whose CategoryType is 12 (its first 16
// bits) for a `DeviceName` value (exact, case-sensitive name and text) equal to
// `deviceName` (narrow); for such a subkey the text of its `BoardID` or
// `ModuleID` value, whichever comes last in the subkey's value order, cut to 7
// characters, goes into `boardId` (UTF-8). The last matching subkey wins. Leaves
// `boardId` unchanged when nothing matches or the key cannot be read. Returns 0.
// Reads the process's registry view (platform/win32/registry).
int FindBoardId(const char* deviceName, std::string& boardId);

}  // namespace vexa::devselect
