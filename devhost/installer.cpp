#include "devhost/installer.h"

#include <strings.h>
#include <cstdio>

#include "platform/kernel/registry.h"

namespace vexa::host {
namespace {

using kernel::RegistryValue;
using kernel::RegistryValueType;

std::string statusText(kernel::Status s) {
    return kernel::statusName(s);
}

// The numbered subkey a driver key name points at, if it exists.
bool classSubkeyExists(const std::string& driverKeyName) {
    std::string prefix = std::string(kSetupClassGuid) + "\\";
    if (driverKeyName.size() != prefix.size() + 4 ||
        strncasecmp(driverKeyName.c_str(), prefix.c_str(), prefix.size()) != 0) {
        return false;
    }
    return kernel::openKey(std::string(kSetupClassKey) + "\\" + driverKeyName.substr(prefix.size()))
        .ok();
}

Result<std::string, std::string> allocateClassSubkey(const std::string& description) {
    for (int i = 0; i < 10000; ++i) {
        char name[8];
        std::snprintf(name, sizeof name, "%04d", i);
        std::string path = std::string(kSetupClassKey) + "\\" + name;
        if (kernel::openKey(path).ok()) {
            continue;
        }
        kernel::KeyDisposition disposition;
        auto key = kernel::createKey(path, &disposition);
        if (!key) {
            return Err{"cannot create " + path + ": " + statusText(key.error())};
        }
        if (disposition != kernel::KeyDisposition::CreatedNew) {
            continue;  // another writer took it meanwhile
        }
        kernel::Status s = kernel::setValue(*key, "DriverDesc", RegistryValue::string(description));
        if (!kernel::isSuccess(s)) {
            return Err{"cannot write DriverDesc in " + path + ": " + statusText(s)};
        }
        return std::string(kSetupClassGuid) + "\\" + name;
    }
    return Err{std::string("no free numbered subkey under ") + kSetupClassKey};
}

}  // namespace

Status<std::string> installBoard(BoardDevice& board) {
    const std::string enumPath = std::string(kEnumKey) + "\\" + board.instanceId();
    auto key = kernel::createKey(enumPath);
    if (!key) {
        return Err{"cannot create " + enumPath + ": " + statusText(key.error())};
    }
    std::string driverKeyName;
    if (auto v = kernel::queryValue(*key, "Driver");
        v.ok() && v->type == RegistryValueType::String && classSubkeyExists(v->text)) {
        driverKeyName = v->text;
    } else {
        auto allocated = allocateClassSubkey(board.deviceDescription());
        if (!allocated) {
            return Err{allocated.error()};
        }
        driverKeyName = *allocated;
    }
    const std::pair<const char*, std::string> values[] = {
        {"HardwareID", board.hardwareId()},
        {"DeviceDesc", board.deviceDescription()},
        {"Driver", driverKeyName},
        {"ClassGUID", kSetupClassGuid},
        {"LocationInformation",
         "board " + std::to_string(board.position()) + " (" + board.choice().text + ")"},
    };
    for (const auto& [name, text] : values) {
        kernel::Status s = kernel::setValue(*key, name, RegistryValue::string(text));
        if (!kernel::isSuccess(s)) {
            return Err{std::string("cannot write ") + name + " in " + enumPath + ": " +
                       statusText(s)};
        }
    }
    std::string classPath =
        std::string(kSetupClassKey) + "\\" + driverKeyName.substr(driverKeyName.size() - 4);
    auto classKey = kernel::openKey(classPath);
    if (!classKey) {
        return Err{"cannot open " + classPath + ": " + statusText(classKey.error())};
    }
    kernel::Status s =
        kernel::setValue(*classKey, "DriverDesc", RegistryValue::string(board.deviceDescription()));
    if (!kernel::isSuccess(s)) {
        return Err{"cannot write DriverDesc in " + classPath + ": " + statusText(s)};
    }
    // The class's property page provider, as the board's installation names it.
    s = kernel::setValue(*classKey, "EnumPropPages32",
                         RegistryValue::string("vexapp32.dll,PardexPropPage"));
    if (!kernel::isSuccess(s)) {
        return Err{"cannot write EnumPropPages32 in " + classPath + ": " + statusText(s)};
    }
    board.setDriverKeyName(driverKeyName);
    return {};
}

}  // namespace vexa::host
