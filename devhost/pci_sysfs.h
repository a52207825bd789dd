// Where the machine shows its PCI devices, and what the PCI backend reads there.
//
//   <root>/sys/bus/pci/devices/<ADDRESS>/   one folder per device (ADDRESS as
//       vendor, device                        "0000:03:00.0"): identity ("0x1f5a")
//       config                                configuration space (a process
//                                             without CAP_SYS_ADMIN reads 64 bytes)
//       resource0                             the I/O range of BAR 0 (pread/pwrite
//                                             of 2 or 4 bytes at the port offset)
//       driver -> .../drivers/NAME            the bound driver
//       uio/uioN/                             present when uio_pci_generic is bound
//   <root>/dev/uioN                           the interrupt (UIO)
//
// <root> is empty (the machine's own), or $VEXA_PCI_ROOT: a folder shaped the same,
// as a stand-in for a device makes it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/base/result.h"

namespace vexa::host {

// "" or $VEXA_PCI_ROOT.
std::string pciRoot();
std::string pciDevicesDir();
std::string pciDeviceDir(const std::string& address);

// "DOMAIN:BUS:DEV.FN" (or "BUS:DEV.FN", domain 0) in the kernel's spelling
// ("0000:03:00.0"); the error names the problem.
Result<std::string, std::string> normalizePciAddress(const std::string& text);

struct PciIdentity {
    uint16_t vendor = 0;
    uint16_t device = 0;
};
// From the device's vendor and device files; the error names the file.
Result<PciIdentity, std::string> readPciIdentity(const std::string& address);
std::string identityText(PciIdentity id);  // "1f5a:0460"

// Addresses of the devices of identity `id`, in bus order.
std::vector<std::string> findPciDevices(PciIdentity id);

// The bound driver's name, or empty when none is bound.
std::string boundDriver(const std::string& address);

// The device's UIO node (<root>/dev/uioN); the error says how to bind the driver.
Result<std::string, std::string> uioNodeOf(const std::string& address, PciIdentity id);

}  // namespace vexa::host
