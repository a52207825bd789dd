// Factories of the system services that sit on the registry view, the device files
// and the files of the user-mode layer; each lives in its own file.
//
// An event Handle, in every system service, is the address of a heap-held
// std::shared_ptr<win32::Event> (made by the notification objects).
#pragma once

#include <memory>

#include "dll/services.h"

namespace vexa::dll {

std::unique_ptr<Registry> makeSystemRegistry();
std::unique_ptr<DeviceFiles> makeSystemDeviceFiles();
std::unique_ptr<FileServices> makeSystemFiles();

}  // namespace vexa::dll
