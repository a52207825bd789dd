// The device's identity in the registry: bus kind, board key, instance text, the
// stable device name QOR000-QOR255, the driver-key values the library and the tools
// read, and the device-list entries. Plug and Play thread (request context, no locks
// held).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "driver/device_record.h"

namespace vexa::driver {

inline constexpr std::string_view kClassKeyPath =
    "\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\"
    "{672377F8-A62F-4ED1-A715-A9DF12816CB3}";
inline constexpr std::string_view kClassKeyFallbackPath =
    "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Class\\Morvane";
inline constexpr std::string_view kMorvaneKeyPath = "\\Registry\\Machine\\Software\\Morvane";
inline constexpr std::string_view kDeviceListKeyPath =
    "\\Registry\\Machine\\Software\\Morvane\\DeviceList";
inline constexpr std::uint32_t kCategoryType = 12;
inline constexpr std::uint32_t kDriverType = 1;
inline constexpr std::size_t kMaxDeviceNameChars = 42;

// Bus kind from the first component of a hardware identifier (the text before the
// first backslash, at most 9 characters): "PCI" 1, "PCMCIA" 2, "USB" 3, "ISA" 0,
// "demo" 6, anything else -1.
std::int32_t busKindFromHardwareId(std::string_view hardwareId);

// The device description after its first blank ("" without a blank).
std::string boardKeyFromDescription(std::string_view description);

// The driver key name ("{class guid}\0000") after its first backslash.
std::string instanceTextFromDriverKey(std::string_view driverKeyName);

// The device name a "DeviceName" value gives: its first kMaxDeviceNameChars
// characters. Add-device names the device and its device-list entry with it, and
// removal deletes the entry of the same name.
std::string deviceNameFromRegistry(std::string_view value);

// The first free name prefix + "%03d" for 0..255, or none when all are in use. A name
// is in use when it is one of `used` (compared without regard to letter case): the
// names a subkey of the device setup class key (or its fallback) holds in
// "DeviceName", or, for a subkey without "DeviceName", in one of "DeviceName0" to
// "DeviceName7". A stale device-list entry of the chosen name is deleted.
std::optional<std::string> chooseFreeDeviceName(const std::vector<std::string>& used,
                                                std::string_view prefix);

// Names the device and publishes it: fills board key, instance text, bus kind,
// device name, board identifier and variant code of the record and writes the
// driver-key values and the device-list entry. Failures only set DeviceState (4: no
// driver key; 3: a value could not be written; 1: configuration space unreadable).
void nameDevice(DeviceRecord& device);

// Deletes the device-list entry named by the "DeviceName" in the device's class
// subkey (removal). The "DeviceName" itself stays.
void deleteDeviceListEntry(DeviceRecord& device);

}  // namespace vexa::driver
