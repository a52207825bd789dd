// What a property page provider imports from the device manager's process (the
// process exports its symbols): the dialog layer's property sheets, message boxes
// and program start, the registry view, the system's language and the setup
// services. Taking their addresses here links every one of them into the program,
// also those the device manager does not call itself; a provider that needs one
// the program lacks is refused when it is loaded.
#include "platform/ui/application.h"
#include "platform/ui/property_sheet.h"
#include "platform/win32/language.h"
#include "platform/win32/registry/registry.h"
#include "platform/win32/registry/system_language.h"
#include "platform/win32/setup/device_setup.h"

namespace vexa::devmgr {
namespace {

[[gnu::used]] const void* const kProviderImports[] = {
    reinterpret_cast<const void*>(&ui::createPropertySheetPage),
    reinterpret_cast<const void*>(&ui::destroyPropertySheetPage),
    reinterpret_cast<const void*>(&ui::messageBox),
    reinterpret_cast<const void*>(&ui::shellStart),
    reinterpret_cast<const void*>(&win32::systemDefaultUiLanguage),
    reinterpret_cast<const void*>(&win32::regOpenKey),
    reinterpret_cast<const void*>(&win32::setupDiOpenDevRegKey),
    reinterpret_cast<const void*>(&win32::setupDiGetDeviceRegistryProperty),
    reinterpret_cast<const void*>(&win32::setupDiSetDeviceRegistryProperty),
    reinterpret_cast<const void*>(&win32::setupDiGetDeviceInstallParams),
    reinterpret_cast<const void*>(&win32::setupDiSetDeviceInstallParams),
};

}  // namespace
}  // namespace vexa::devmgr
