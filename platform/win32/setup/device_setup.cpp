/*
 * Lists the devices of one setup class and reads and writes their registry data, using the Enum
 * and Class keys laid out in the header. forClass walks Enum three levels deep and keeps each
 * instance whose ClassGUID matches. Every later call reopens the instance key from the
 * DeviceInfo's instanceId, so it needs only that id. setupDiOpenDevRegKey follows the instance's
 * Driver value to a key under the class root. Install parameters never touch the registry: they
 * live in the DeviceInfo held by the set.
 */
#include "platform/win32/setup/device_setup.h"

#include <algorithm>
#include <cstring>

#include "platform/base/ascii.h"
#include "platform/win32/language.h"

namespace vexa::win32 {
namespace {

// Subkey names of `key` in enumeration order; stops at the first failure.
std::vector<std::string> subkeys(HKey key) {
    std::vector<std::string> names;
    // Indices are asked in turn from 0, and any status other than success ends the walk, the end
    // of the list included, so a key whose enumeration fails at index 0 gives an empty list.
    for (std::uint32_t i = 0;; ++i) {
        std::string name;
        if (regEnumKey(key, i, 256, name) != RegStatus::kSuccess) {
            break;
        }
        names.push_back(std::move(name));
    }
    return names;
}

// A text value of a key (UTF-8); empty when absent or not text.
std::string textValue(HKey key, const char* name) {
    std::uint32_t type = 0;
    std::uint32_t bytes = 0;
    // The first query passes a null buffer and asks only for type and size; an absent value, a
    // type other than kRegSz or a zero size all give empty text.
    if (regQueryValue(key, name, &type, nullptr, &bytes) != RegStatus::kSuccess || type != kRegSz ||
        bytes == 0) {
        return {};
    }
    std::string text(bytes, '\0');
    if (regQueryValue(key, name, nullptr, text.data(), &bytes) != RegStatus::kSuccess) {
        return {};
    }
    // Cuts the text at its first NUL, so the terminator counted in the size is dropped: a 6-byte
    // buffer holding "abc" and three NULs becomes the 3-character "abc".
    text.resize(std::strlen(text.c_str()));
    return text;
}

RegStatus openInstanceKey(const DeviceInfo& device, HKey* key) {
    // The instance id is a path below Enum: "PCI\X\1" opens SYSTEM\CurrentControlSet\Enum\PCI\X\1.
    return regOpenKey(kHkeyLocalMachine, std::string(kEnumKey) + "\\" + device.instanceId, key);
}

// The instance key value that holds a property; null for properties not kept.
const char* propertyValueName(DeviceProperty property) {
    switch (property) {
        case DeviceProperty::kDeviceDesc:
            return "DeviceDesc";
        case DeviceProperty::kHardwareId:
            return "HardwareID";
        case DeviceProperty::kClassGuid:
            return "ClassGUID";
        case DeviceProperty::kDriver:
            return "Driver";
        case DeviceProperty::kFriendlyName:
            return "FriendlyName";
        case DeviceProperty::kLocationInformation:
            return "LocationInformation";
    }
    // Reached only for a number outside the enumerators cast to DeviceProperty; each caller that
    // looks the name up turns null into kInvalidParameter.
    return nullptr;
}

}  // namespace

Result<DeviceInfoSet, RegStatus> DeviceInfoSet::forClass(std::string_view classGuid) {
    DeviceInfoSet set;
    HKey enumKey = kNoKey;
    const RegStatus opened = regOpenKey(kHkeyLocalMachine, kEnumKey, &enumKey);
    // A missing Enum key gives an empty set, not an error; any other failure to open it is
    // returned.
    if (opened == RegStatus::kFileNotFound) {
        return set;  // nothing installed yet
    }
    if (opened != RegStatus::kSuccess) {
        return Err{opened};
    }
    // A subkey that fails to open at any of the three levels is skipped, and its siblings are
    // still searched; each opened key is closed once its children are done.
    for (const std::string& enumerator : subkeys(enumKey)) {
        HKey e = kNoKey;
        if (regOpenKey(enumKey, enumerator, &e) != RegStatus::kSuccess) {
            continue;
        }
        for (const std::string& deviceId : subkeys(e)) {
            HKey d = kNoKey;
            if (regOpenKey(e, deviceId, &d) != RegStatus::kSuccess) {
                continue;
            }
            for (const std::string& instance : subkeys(d)) {
                HKey i = kNoKey;
                if (regOpenKey(d, instance, &i) != RegStatus::kSuccess) {
                    continue;
                }
                const std::string guid = textValue(i, "ClassGUID");
                if (equalsIgnoreCase(guid, classGuid)) {
                    // The id is rebuilt from the three subkey names joined by backslashes, so
                    // openInstanceKey can reopen the same key from it later; the GUID is kept as
                    // the key spells it, not as the caller did.
                    set.devices_.push_back(
                        DeviceInfo{enumerator + "\\" + deviceId + "\\" + instance, guid, {}});
                }
                regCloseKey(i);
            }
            regCloseKey(d);
        }
        regCloseKey(e);
    }
    regCloseKey(enumKey);
    return set;
}

// The comparison ignores case, and the first match in enumeration order wins.
DeviceInfo* DeviceInfoSet::find(std::string_view instanceId) {
    for (DeviceInfo& d : devices_) {
        if (equalsIgnoreCase(d.instanceId, instanceId)) {
            return &d;
        }
    }
    return nullptr;
}

// The set is not used; the device alone names its key. An absent Driver value reads as empty text
// and ends as kFileNotFound.
RegStatus setupDiOpenDevRegKey(DeviceInfoSet&, const DeviceInfo& device, HKey* key) {
    if (key == nullptr) {
        return RegStatus::kInvalidParameter;
    }
    HKey instance = kNoKey;
    const RegStatus s = openInstanceKey(device, &instance);
    if (s != RegStatus::kSuccess) {
        return s;
    }
    const std::string driver = textValue(instance, "Driver");
    regCloseKey(instance);
    // "{class GUID}\NNNN": one component below the class, nothing else.
    const std::size_t slash = driver.find('\\');
    // Accepts "{guid}\0001" but returns kFileNotFound for "", "\0001", "{guid}\" and
    // "{guid}\0001\x", so only a key exactly two levels below the class root is opened.
    if (slash == std::string::npos || slash == 0 || slash + 1 == driver.size() ||
        driver.find('\\', slash + 1) != std::string::npos) {
        return RegStatus::kFileNotFound;
    }
    return regOpenKey(kHkeyLocalMachine, std::string(kClassRootKey) + "\\" + driver, key);
}

RegStatus setupDiGetDeviceRegistryProperty(DeviceInfoSet&, const DeviceInfo& device,
                                           DeviceProperty property, std::uint32_t* type, void* data,
                                           std::uint32_t* bytes) {
    const char* name = propertyValueName(property);
    // A null data with a non-null bytes asks for the size only; data without bytes has nowhere to
    // take its size from.
    if (name == nullptr || (data != nullptr && bytes == nullptr)) {
        return RegStatus::kInvalidParameter;
    }
    HKey instance = kNoKey;
    RegStatus s = openInstanceKey(device, &instance);
    if (s != RegStatus::kSuccess) {
        return s;
    }
    // kWide returns text as UTF-16LE. An absent value becomes kInvalidData, which the caller reads
    // as the device lacking the property.
    s = regQueryValue(instance, name, type, data, bytes, Charset::kWide);
    regCloseKey(instance);
    return s == RegStatus::kFileNotFound ? kInvalidData : s;
}

RegStatus setupDiSetDeviceRegistryProperty(DeviceInfoSet&, const DeviceInfo& device,
                                           DeviceProperty property, const void* data,
                                           std::uint32_t bytes) {
    if (property != DeviceProperty::kFriendlyName &&
        property != DeviceProperty::kLocationInformation) {
        return RegStatus::kInvalidParameter;
    }
    HKey instance = kNoKey;
    RegStatus s = openInstanceKey(device, &instance);
    if (s != RegStatus::kSuccess) {
        return s;
    }
    // A null data deletes the value; any other data is stored as kRegSz, converted from UTF-16LE.
    s = data == nullptr ? regDeleteValue(instance, propertyValueName(property))
                        : regSetValue(instance, propertyValueName(property), kRegSz, data, bytes,
                                      Charset::kWide);
    regCloseKey(instance);
    return s;
}

RegStatus setupDiGetDeviceInstallParams(DeviceInfoSet&, const DeviceInfo& device,
                                        DeviceInstallParams* params) {
    if (params == nullptr) {
        return RegStatus::kInvalidParameter;
    }
    *params = device.installParams;
    return RegStatus::kSuccess;
}

RegStatus setupDiSetDeviceInstallParams(DeviceInfoSet&, DeviceInfo& device,
                                        const DeviceInstallParams& params) {
    // Stored only in this DeviceInfo, so a later get on the same object sees it; it is not
    // persisted anywhere.
    device.installParams = params;
    return RegStatus::kSuccess;
}

}  // namespace vexa::win32
