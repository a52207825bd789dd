#include "driver/naming.h"

#include <cstdio>
#include <string>
#include <unordered_set>
#include <vector>

#include "driver/wide_text.h"
#include "hw/qornet_registers.h"
#include "platform/kernel/lock.h"
#include "platform/kernel/log.h"
#include "platform/kernel/registry.h"

namespace vexa::driver {
namespace {

using kernel::KeyHandle;
using kernel::RegistryValue;
using kernel::RegistryValueType;

std::optional<std::string> stringValue(const KeyHandle& key, std::string_view name) {
    auto v = kernel::queryValue(key, name);
    if (!v.ok() || v->type != RegistryValueType::String) {
        return std::nullopt;
    }
    return v->text;
}

vexa::Result<KeyHandle, kernel::Status> openClassKey() {
    auto key = kernel::openKey(kClassKeyPath);
    if (key.ok()) {
        return key;
    }
    return kernel::openKey(kClassKeyFallbackPath);
}

// Every device name held by a subkey of the class key, in "DeviceName" or, for a
// subkey without it, in "DeviceName0".."DeviceName7"; the class key is read in one
// transaction.
std::vector<std::string> namesInUse() {
    std::vector<std::string> names;
    auto classKey = openClassKey();
    if (!classKey.ok()) {
        return names;
    }
    auto subkeys = kernel::readSubkeys(*classKey);
    if (!subkeys.ok()) {
        return names;
    }
    auto text = [](const kernel::RegistrySubkey& k, std::string_view name) {
        for (const auto& [valueName, value] : k.values) {
            if (equalsIgnoreCase(valueName, name) && value.type == RegistryValueType::String) {
                return std::optional<std::string>(value.text);
            }
        }
        return std::optional<std::string>();
    };
    for (const kernel::RegistrySubkey& k : *subkeys) {
        if (auto name = text(k, "DeviceName")) {
            names.push_back(*name);
            continue;
        }
        for (int i = 0; i < 8; ++i) {
            char valueName[16];
            std::snprintf(valueName, sizeof valueName, "DeviceName%x", i);
            if (auto name = text(k, valueName)) {
                names.push_back(*name);
            }
        }
    }
    return names;
}

// The names in use, kept between namings so that adding many devices reads the
// class key once instead of once per device. Valid while no other process changed
// the registry since it was read (a rename by the property page, say); in this
// process device names are written only by the naming, which adds to it as it
// writes.
struct NameBook {
    // Guards the members; held across one naming's choice and its write, so two
    // devices named at once never get the same name. Taken with no other lock held
    // (registry calls only).
    kernel::SpinLock lock;
    bool valid GUARDED_BY(lock) = false;
    std::uint64_t stamp GUARDED_BY(lock) = 0;
    std::vector<std::string> names GUARDED_BY(lock);
};

// Destroyed when the driver is unloaded (or the process ends), after its last
// device: no naming runs then.
NameBook& nameBook() {
    static NameBook book;
    return book;
}

// The book brought up to date with the registry. book.lock held.
const std::vector<std::string>& currentNames(NameBook& book) REQUIRES(book.lock) {
    auto stamp = kernel::registryChangeStamp();
    if (!book.valid || !stamp.ok() || *stamp != book.stamp) {
        book.names = namesInUse();
        book.valid = stamp.ok();
        book.stamp = stamp.ok() ? *stamp : 0;
    }
    return book.names;
}

// `text` with its ASCII letters in upper case, as equalsIgnoreCase compares them.
std::string upperAscii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return out;
}

void deleteKeyIfPresent(const std::string& path) {
    auto key = kernel::openKey(path);
    if (key.ok()) {
        const kernel::Status s = kernel::deleteKey(*key);
        if (!kernel::isSuccess(s)) {
            kernel::debugPrint("vexa: cannot delete %s: %s", path.c_str(), kernel::statusName(s));
        }
    }
}

std::string deviceListEntryPath(std::string_view name) {
    std::string path(kDeviceListKeyPath);
    path += '\\';
    path += name;
    return path;
}

void setState(DeviceRecord& device, std::int32_t state) {
    device.deviceState.store(state, std::memory_order_release);
}

void writeValues(DeviceRecord& device, const KeyHandle& key,
                 const std::vector<kernel::NamedRegistryValue>& values) {
    const kernel::Status s = kernel::setValues(key, values);
    if (!kernel::isSuccess(s)) {
        kernel::debugPrint("vexa: cannot write the driver-key values: %s", kernel::statusName(s));
        setState(device, kStateRegistryWrite);
    }
}

}  // namespace

std::int32_t busKindFromHardwareId(std::string_view hardwareId) {
    std::string_view first = hardwareId.substr(0, hardwareId.find('\\'));
    first = first.substr(0, 9);
    struct Kind {
        std::string_view name;
        std::int32_t kind;
    };
    static constexpr Kind kKinds[] = {
        {"PCI", kBusPci}, {"PCMCIA", kBusPcmcia}, {"USB", kBusUsb},
        {"ISA", kBusIsa}, {"demo", kBusDemo},
    };
    for (const Kind& k : kKinds) {
        if (first == k.name) {
            return k.kind;
        }
    }
    return kBusOther;
}

std::string boardKeyFromDescription(std::string_view description) {
    const auto blank = description.find(' ');
    return blank == std::string_view::npos ? std::string()
                                           : std::string(description.substr(blank + 1));
}

std::string instanceTextFromDriverKey(std::string_view driverKeyName) {
    const auto slash = driverKeyName.find('\\');
    return slash == std::string_view::npos ? std::string(driverKeyName)
                                           : std::string(driverKeyName.substr(slash + 1));
}

std::string deviceNameFromRegistry(std::string_view value) {
    return utf8Prefix(value, kMaxDeviceNameChars);
}

std::optional<std::string> chooseFreeDeviceName(const std::vector<std::string>& used,
                                                std::string_view prefix) {
    // The names in use folded to upper case once, so each candidate costs one lookup
    // instead of a comparison with every name.
    std::unordered_set<std::string> taken;
    taken.reserve(used.size());
    for (const std::string& name : used) {
        taken.insert(upperAscii(name));
    }
    const std::string upperPrefix = upperAscii(prefix);
    for (int i = 0; i <= 255; ++i) {
        char number[8];
        std::snprintf(number, sizeof number, "%03d", i);
        if (taken.count(upperPrefix + number) == 0) {
            std::string candidate(prefix);
            candidate += number;
            deleteKeyIfPresent(deviceListEntryPath(candidate));
            return candidate;
        }
    }
    return std::nullopt;
}

void nameDevice(DeviceRecord& device) {
    kernel::DeviceObject* self = device.ownDevice;
    const auto description =
        kernel::getDeviceProperty(self, kernel::DeviceProperty::DeviceDescription);
    setWide(device.boardKey, boardKeyFromDescription(description.ok() ? *description : ""));
    const auto driverKeyName =
        kernel::getDeviceProperty(self, kernel::DeviceProperty::DriverKeyName);
    const std::string instance =
        instanceTextFromDriverKey(driverKeyName.ok() ? *driverKeyName : "");
    setWide(device.instanceText, instance);
    const auto hardwareId = kernel::getDeviceProperty(self, kernel::DeviceProperty::HardwareId);
    device.busKind = busKindFromHardwareId(hardwareId.ok() ? *hardwareId : "");

    auto key = kernel::openDeviceDriverKey(self);
    if (!key.ok()) {
        kernel::debugPrint("vexa: cannot open the driver key: %s", kernel::statusName(key.error()));
        setState(device, kStateNoDriverKey);
        return;
    }
    // The board identifier and variant come from the configuration space; a board
    // whose space cannot be read is still named, and its state says so after.
    bool configRead = true;
    if (device.busKind == kBusPci) {
        std::uint8_t config[kernel::kPciConfigSpaceSize] = {};
        const kernel::Status s = kernel::readConfigSpace(self, 0, config);
        if (kernel::isSuccess(s)) {
            device.boardId = config[hw::PCI_CFG_REVISION_ID];
            device.boardVariantCode = config[hw::PCI_CFG_VARIANT];
        } else {
            kernel::debugPrint("vexa: cannot read the configuration space: %s",
                               kernel::statusName(s));
            configRead = false;
        }
    }
    // The driver-key values, the device name among them, are written in one
    // transaction: a scan of the class key in another process sees the board whole
    // or not at all.
    std::vector<kernel::NamedRegistryValue> values = {
        {"SymbolicName", RegistryValue::string(device.symbolicLinkName)},
        {"DeviceID", RegistryValue::string(instance)},
        {"DeviceType", RegistryValue::dword(static_cast<std::uint32_t>(device.busKind))},
        {"CategoryType", RegistryValue::dword(kCategoryType)},
    };
    if (device.busKind == kBusPci && configRead) {
        values.emplace_back("BoardID", RegistryValue::string(std::to_string(device.boardId)));
    }
    std::string name;
    if (auto kept = stringValue(*key, "DeviceName")) {
        name = deviceNameFromRegistry(*kept);
        writeValues(device, *key, values);
    } else {
        NameBook& book = nameBook();
        kernel::SpinLockGuard guard(book.lock);
        if (auto chosen = chooseFreeDeviceName(currentNames(book), device.hooks.deviceNamePrefix)) {
            name = *chosen;
            values.emplace_back("DeviceName", RegistryValue::string(name));
            book.names.push_back(name);
        } else {
            kernel::debugPrint("vexa: every device name is in use; the device stays unnamed");
        }
        writeValues(device, *key, values);
    }
    setWide(device.deviceName, name);
    kernel::closeKey(*key);
    if (!configRead) {
        setState(device, kStateNoResources);
        return;
    }

    if (name.empty()) {
        return;
    }
    // The device-list entry with its parents and values in one transaction.
    const std::string entry = deviceListEntryPath(name);
    auto created = kernel::writeKey(entry, {
                                               {"DriverType", RegistryValue::dword(kDriverType)},
                                               {"Category", RegistryValue::dword(kCategoryType)},
                                           });
    if (!created.ok()) {
        kernel::debugPrint("vexa: cannot create %s: %s", entry.c_str(),
                           kernel::statusName(created.error()));
        setState(device, kStateRegistryWrite);
    }
}

void deleteDeviceListEntry(DeviceRecord& device) {
    auto classKey = openClassKey();
    if (!classKey.ok()) {
        return;
    }
    auto subkey = kernel::openKey(*classKey, wideToUtf8(device.instanceText));
    if (!subkey.ok()) {
        return;
    }
    if (auto name = stringValue(*subkey, "DeviceName")) {
        deleteKeyIfPresent(deviceListEntryPath(deviceNameFromRegistry(*name)));
    }
}

}  // namespace vexa::driver
