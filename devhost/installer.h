// The host's side of installing a board, standing in for the platform's setup:
// a device instance key under SYSTEM\CurrentControlSet\Enum (hardware id,
// description, driver key name) and a numbered subkey under the device setup
// class key holding DriverDesc. The driver writes its own values at add-device.
//
// A board is known by its hardware identifier plus its position in the board
// list (the instance key's name), so a restart of the host with the same root
// and board list finds the same instance key and so the same numbered subkey,
// and the driver the same device name.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "devhost/boards.h"
#include "platform/base/result.h"

namespace vexa::host {

inline constexpr char kSetupClassGuid[] = "{672377F8-A62F-4ED1-A715-A9DF12816CB3}";
inline constexpr char kSetupClassKey[] =
    "\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\Class\\"
    "{672377F8-A62F-4ED1-A715-A9DF12816CB3}";
inline constexpr char kEnumKey[] = "\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Enum";
inline constexpr char kCentralProcessorKey[] =
    "\\Registry\\Machine\\HARDWARE\\DESCRIPTION\\System\\CentralProcessor";

// One processor of this machine as the system's hardware description names it.
struct ProcessorDescription {
    std::string name;        // ProcessorNameString: "Intel(R) Xeon(R) ..."
    std::string identifier;  // Identifier: "Intel64 Family 6 Model 85 Stepping 7"
    std::string vendor;      // VendorIdentifier: "GenuineIntel"
};

// The processors of a /proc/cpuinfo text, in its order.
std::vector<ProcessorDescription> parseCpuInfo(std::string_view text);

// Writes HARDWARE\DESCRIPTION\System\CentralProcessor\N (ProcessorNameString,
// Identifier, VendorIdentifier) for each processor of this machine
// (/proc/cpuinfo), N from 0, and removes the keys of processors beyond them, as
// the platform does at every start. The kernel's registry must be open.
Status<std::string> describeProcessors();

// Creates or finds the board's keys through the kernel's registry (which must
// be open) and sets the board's driver key name. The error names the key.
Status<std::string> installBoard(BoardDevice& board);

}  // namespace vexa::host
