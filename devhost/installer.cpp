#include "devhost/installer.h"

#include <strings.h>
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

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

// The numbers of the class key's numbered subkeys ("0000".."9999"); none when the
// class key is not there yet.
std::set<int> takenClassNumbers() {
    std::set<int> taken;
    auto classKey = kernel::openKey(kSetupClassKey);
    if (!classKey) {
        return taken;
    }
    auto names = kernel::listSubkeyNames(*classKey);
    if (!names) {
        return taken;
    }
    for (const std::string& name : *names) {
        if (name.size() == 4 &&
            std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            taken.insert(std::stoi(name));
        }
    }
    return taken;
}

// The values of a numbered subkey the host writes: the description and the class's
// property page provider, as the board's installation names it.
std::vector<kernel::NamedRegistryValue> classSubkeyValues(const std::string& description) {
    return {
        {"DriverDesc", RegistryValue::string(description)},
        {"EnumPropPages32", RegistryValue::string("vexapp32.dll,PardexPropPage")},
    };
}

// The lowest free numbered subkey, created with its values in one transaction. The
// subkeys there are read at once (not probed one by one, which costs a registry
// read per subkey and board); a number another writer takes meanwhile is found
// taken by the create, and the subkeys are read again.
Result<std::string, std::string> allocateClassSubkey(const std::string& description) {
    constexpr int kNumbers = 10000;
    for (int attempt = 0; attempt < kNumbers; ++attempt) {
        const std::set<int> taken = takenClassNumbers();
        int free = 0;
        while (free < kNumbers && taken.count(free) != 0) {
            ++free;
        }
        if (free == kNumbers) {
            break;
        }
        char name[8];
        std::snprintf(name, sizeof name, "%04d", free);
        const std::string path = std::string(kSetupClassKey) + "\\" + name;
        kernel::KeyDisposition disposition;
        auto key = kernel::writeKey(path, classSubkeyValues(description), &disposition);
        if (!key) {
            return Err{"cannot create " + path + " with its values: " + statusText(key.error())};
        }
        if (disposition == kernel::KeyDisposition::CreatedNew) {
            return std::string(kSetupClassGuid) + "\\" + name;
        }
        // Another writer took it meanwhile (an installer like this one: the values
        // written over its own are the same).
    }
    return Err{std::string("no free numbered subkey under ") + kSetupClassKey};
}

std::string trimmed(std::string_view text) {
    const auto begin = text.find_first_not_of(" \t");
    if (begin == std::string_view::npos) {
        return {};
    }
    const auto end = text.find_last_not_of(" \t");
    return std::string(text.substr(begin, end - begin + 1));
}

// Identifier as the platform words it: "<family name> Family F Model M Stepping S".
std::string identifierOf(const std::map<std::string, std::string>& fields) {
    auto field = [&](const char* name) {
        auto it = fields.find(name);
        return it == fields.end() ? std::string() : it->second;
    };
    if (field("cpu family").empty()) {
        return field("CPU architecture").empty() ? std::string()
                                                 : "ARMv" + field("CPU architecture");
    }
    const std::string vendor = field("vendor_id");
    const bool longMode = (" " + field("flags") + " ").find(" lm ") != std::string::npos;
    const std::string family = vendor == "GenuineIntel" ? (longMode ? "Intel64" : "x86")
                               : longMode               ? "AMD64"
                                                        : "x86";
    return family + " Family " + field("cpu family") + " Model " + field("model") + " Stepping " +
           field("stepping");
}

}  // namespace

std::vector<ProcessorDescription> parseCpuInfo(std::string_view text) {
    std::vector<ProcessorDescription> out;
    std::map<std::string, std::string> fields;
    auto flush = [&] {
        if (fields.count("processor") != 0) {
            ProcessorDescription p;
            p.name = fields.count("model name") ? fields["model name"] : fields["Processor"];
            p.identifier = identifierOf(fields);
            p.vendor = fields.count("vendor_id") ? fields["vendor_id"] : fields["CPU implementer"];
            out.push_back(std::move(p));
        }
        fields.clear();
    };
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        const std::string_view line = text.substr(start, end - start);
        const auto colon = line.find(':');
        if (trimmed(line).empty()) {
            flush();
        } else if (colon != std::string_view::npos) {
            fields[trimmed(line.substr(0, colon))] = trimmed(line.substr(colon + 1));
        }
        start = end + 1;
    }
    flush();
    return out;
}

Status<std::string> describeProcessors() {
    std::ifstream in("/proc/cpuinfo");
    std::ostringstream text;
    text << in.rdbuf();
    const std::vector<ProcessorDescription> processors = parseCpuInfo(text.str());
    for (size_t n = 0; n < processors.size(); ++n) {
        const std::string path = std::string(kCentralProcessorKey) + "\\" + std::to_string(n);
        auto key = kernel::createKey(path);
        if (!key) {
            return Err{"cannot create " + path + ": " + statusText(key.error())};
        }
        const std::pair<const char*, const std::string*> values[] = {
            {"ProcessorNameString", &processors[n].name},
            {"Identifier", &processors[n].identifier},
            {"VendorIdentifier", &processors[n].vendor},
        };
        for (const auto& [name, value] : values) {
            kernel::Status s = kernel::setValue(*key, name, RegistryValue::string(*value));
            if (!kernel::isSuccess(s)) {
                return Err{std::string("cannot write ") + name + " in " + path + ": " +
                           statusText(s)};
            }
        }
    }
    // Processors this machine no longer has (a root moved between machines).
    for (size_t n = processors.size();; ++n) {
        auto stale = kernel::openKey(std::string(kCentralProcessorKey) + "\\" + std::to_string(n));
        if (!stale) {
            break;
        }
        kernel::deleteKey(*stale);
    }
    return {};
}

Status<std::string> installBoard(BoardDevice& board) {
    const std::string enumPath = std::string(kEnumKey) + "\\" + board.instanceId();
    std::string driverKeyName;
    if (auto existing = kernel::openKey(enumPath)) {
        if (auto v = kernel::queryValue(*existing, "Driver");
            v.ok() && v->type == RegistryValueType::String && classSubkeyExists(v->text)) {
            driverKeyName = v->text;
        }
    }
    const bool allocatedNow = driverKeyName.empty();
    if (allocatedNow) {
        auto allocated = allocateClassSubkey(board.deviceDescription());
        if (!allocated) {
            return Err{allocated.error()};
        }
        driverKeyName = *allocated;
    }
    // The instance key with all of its values in one transaction.
    auto key = kernel::writeKey(
        enumPath, {
                      {"HardwareID", RegistryValue::string(board.hardwareId())},
                      {"DeviceDesc", RegistryValue::string(board.deviceDescription())},
                      {"Driver", RegistryValue::string(driverKeyName)},
                      {"ClassGUID", RegistryValue::string(kSetupClassGuid)},
                      {"LocationInformation",
                       RegistryValue::string("board " + std::to_string(board.position()) + " (" +
                                             board.choice().text + ")")},
                  });
    if (!key) {
        return Err{"cannot write " + enumPath + ": " + statusText(key.error())};
    }
    if (!allocatedNow) {
        // A subkey from an earlier start: its values as this host writes them.
        std::string classPath =
            std::string(kSetupClassKey) + "\\" + driverKeyName.substr(driverKeyName.size() - 4);
        auto classKey = kernel::openKey(classPath);
        if (!classKey) {
            return Err{"cannot open " + classPath + ": " + statusText(classKey.error())};
        }
        kernel::Status s =
            kernel::setValues(*classKey, classSubkeyValues(board.deviceDescription()));
        if (!kernel::isSuccess(s)) {
            return Err{"cannot write DriverDesc and EnumPropPages32 in " + classPath + ": " +
                       statusText(s)};
        }
    }
    board.setDriverKeyName(driverKeyName);
    return {};
}

}  // namespace vexa::host
