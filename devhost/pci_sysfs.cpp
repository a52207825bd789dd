/*
 * Finds PCI devices through the sysfs tree, with every path under an optional prefix taken from
 * VEXA_PCI_ROOT. It normalizes addresses, reads the vendor and device ids from their hex files,
 * and lists the matching devices in sorted order. It also finds a device's UIO node. When there is
 * none, it builds an error naming the driver that holds the device and the commands that rebind it
 * to uio_pci_generic.
 */
#include "devhost/pci_sysfs.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace vexa::host {

namespace fs = std::filesystem;

std::string pciRoot() {
    // Unset gives an empty prefix, so paths start at the real /sys and /dev.
    const char* root = std::getenv("VEXA_PCI_ROOT");
    return root != nullptr ? std::string(root) : std::string();
}

std::string pciDevicesDir() {
    return pciRoot() + "/sys/bus/pci/devices";
}

std::string pciDeviceDir(const std::string& address) {
    return pciDevicesDir() + "/" + address;
}

Result<std::string, std::string> normalizePciAddress(const std::string& text) {
    std::string a = text;
    // Lowercased so that addresses compare, and sort, in one spelling.
    std::transform(a.begin(), a.end(), a.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // A single colon means the domain was left out: "03:00.0" becomes "0000:03:00.0".
    if (std::count(a.begin(), a.end(), ':') == 1) {
        a = "0000:" + a;
    }
    // dddd:bb:dd.f, hexadecimal but for the function (0-7); device below 0x20.
    static const char kShape[] = "xxxx:xx:xx.f";
    // Every field must have its full width; "0:3:0.0" fails on length.
    bool fits = a.size() == sizeof kShape - 1;
    for (size_t i = 0; fits && i < a.size(); ++i) {
        const char want = kShape[i];
        if (want == 'x') {
            fits = std::isxdigit(static_cast<unsigned char>(a[i])) != 0;
        } else if (want == 'f') {
            fits = a[i] >= '0' && a[i] <= '7';
        } else {
            fits = a[i] == want;
        }
    }
    // Characters 8 and 9 are the device: "0000:03:1f.0" passes, "0000:03:20.0" does not.
    if (fits && std::strtoul(a.substr(8, 2).c_str(), nullptr, 16) >= 0x20) {
        fits = false;
    }
    if (!fits) {
        return Err{"'" + text + "' is no PCI address (DOMAIN:BUS:DEV.FN, as 0000:03:00.0)"};
    }
    return a;
}

namespace {

Result<uint16_t, std::string> readHexFile(const std::string& path) {
    std::ifstream in(path);
    std::string text;
    // Reads the first whitespace-separated word, so the trailing newline is dropped.
    if (!(in >> text)) {
        return Err{"cannot read " + path};
    }
    char* end = nullptr;
    // Base 16 also takes a leading "0x", as sysfs writes these ids.
    const unsigned long v = std::strtoul(text.c_str(), &end, 16);
    if (end == text.c_str() || *end != '\0' || v > 0xFFFF) {
        return Err{path + " holds '" + text + "', no identifier"};
    }
    return static_cast<uint16_t>(v);
}

}  // namespace

Result<PciIdentity, std::string> readPciIdentity(const std::string& address) {
    const std::string dir = pciDeviceDir(address);
    auto vendor = readHexFile(dir + "/vendor");
    if (!vendor) {
        return Err{vendor.error()};
    }
    auto device = readHexFile(dir + "/device");
    if (!device) {
        return Err{device.error()};
    }
    return PciIdentity{*vendor, *device};
}

std::string identityText(PciIdentity id) {
    char text[16];
    // Four lower-case hex digits each, as "vendor:device".
    std::snprintf(text, sizeof text, "%04x:%04x", id.vendor, id.device);
    return text;
}

std::vector<std::string> findPciDevices(PciIdentity id) {
    std::vector<std::string> found;
    std::error_code ec;
    // A missing directory sets ec and yields no entries, so the list comes back empty. Entries
    // whose id files cannot be read are skipped.
    for (const auto& entry : fs::directory_iterator(pciDevicesDir(), ec)) {
        const std::string address = entry.path().filename().string();
        auto identity = readPciIdentity(address);
        if (identity && identity->vendor == id.vendor && identity->device == id.device) {
            found.push_back(address);
        }
    }
    std::sort(found.begin(), found.end());  // one spelling, one width: bus order
    return found;
}

std::string boundDriver(const std::string& address) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(pciDeviceDir(address) + "/driver", ec);
    // Empty when the device has no driver link; otherwise the last component of the link's target,
    // which is the driver's name.
    return ec ? std::string() : target.filename().string();
}

Result<std::string, std::string> uioNodeOf(const std::string& address, PciIdentity id) {
    const std::string uioDir = pciDeviceDir(address) + "/uio";
    std::error_code ec;
    // Iteration order is unspecified, and the first entry named uio... is taken.
    for (const auto& entry : fs::directory_iterator(uioDir, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("uio", 0) == 0) {
            return pciRoot() + "/dev/" + name;
        }
    }
    const std::string driver = boundDriver(address);
    // The ':' at index 4 becomes a space, giving the "vendor device" form written to new_id.
    const std::string ids = std::string(identityText(id)).replace(4, 1, " ");
    const std::string unbind =
        driver.empty() || driver == "uio_pci_generic"
            ? std::string()
            : "echo " + address + " > /sys/bus/pci/drivers/" + driver + "/unbind; ";
    return Err{"no " + uioDir + ": " + address + " is bound to " +
               (driver.empty() ? std::string("no driver") : driver) +
               ", not uio_pci_generic (as root: " + unbind + "modprobe uio_pci_generic; echo " +
               ids + " > /sys/bus/pci/drivers/uio_pci_generic/new_id; see vexa-devhost's README)"};
}

}  // namespace vexa::host
