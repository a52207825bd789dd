// vexapp32: the property page provider of the board's device class. Its two
// exports, as the device manager and the loader call them.
#pragma once

#include <cstdint>

#include "platform/win32/setup/device_setup.h"

// Loader notices (fdwReason).
inline constexpr std::uint32_t kDllProcessDetach = 0;
inline constexpr std::uint32_t kDllProcessAttach = 1;

extern "C" {

// On process attach stores the module handle; success for every reason.
int DllMain(void* module, std::uint32_t reason, void* reserved);

// The provider: adds the "Common Settings" page when the request asks for the
// advanced device property pages. Nonzero on success.
int PardexPropPage(vexa::win32::PropSheetPageRequest* request,
                   vexa::win32::AddPropSheetPageFn addPage, std::intptr_t lParam);
}
