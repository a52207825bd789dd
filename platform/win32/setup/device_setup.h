// The device installer's services (the platform's SetupDi functions) over the
// registry: the devices of a setup class, each device's driver key, its registry
// properties (description, friendly name, ...) and its install parameters, and
// the request a property page provider is called with.
//
// Where the registry keeps a device (as the device host installs it):
//   SYSTEM\CurrentControlSet\Enum\<enumerator>\<device>\<instance>   its instance key:
//       HardwareID, DeviceDesc, Driver ("{class GUID}\NNNN"), ClassGUID,
//       LocationInformation, FriendlyName
//   SYSTEM\CurrentControlSet\Control\Class\{class GUID}\NNNN         its driver key
//
// Contracts: every call returns a RegStatus (the platform's error numbers) and
// throws nothing. A DeviceInfoSet is used by one thread at a time; its devices
// live as long as the set. Install parameters are kept with the device in the
// set (in the process), as the platform keeps them: whoever holds the set reads
// what a provider wrote into them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"
#include "platform/win32/registry/registry.h"

namespace vexa::ui {
struct PropSheetPageRecord;
}

namespace vexa::win32 {

inline constexpr const char* kEnumKey = "SYSTEM\\CurrentControlSet\\Enum";
inline constexpr const char* kClassRootKey = "SYSTEM\\CurrentControlSet\\Control\\Class";

// Install parameters (SP_DEVINSTALL_PARAMS): the flags a page sets for the device
// manager.
inline constexpr std::uint32_t kDiNeedRestart = 0x00000080;  // DI_NEEDRESTART
inline constexpr std::uint32_t kDiNeedReboot = 0x00000100;   // DI_NEEDREBOOT
inline constexpr std::uint32_t kDiFlagsExPropChangePending =
    0x00000400;  // DI_FLAGSEX_PROPCHANGE_PENDING

struct DeviceInstallParams {
    std::uint32_t flags = 0;
    std::uint32_t flagsEx = 0;
};

// Device registry properties (SPDRP_*), numbered as on the platform.
enum class DeviceProperty : std::uint32_t {
    kDeviceDesc = 0x00,
    kHardwareId = 0x01,
    kClassGuid = 0x08,
    kDriver = 0x09,
    kFriendlyName = 0x0C,
    kLocationInformation = 0x0D,
};

// One device of a set (SP_DEVINFO_DATA).
struct DeviceInfo {
    std::string instanceId;  // "PCI\VEN_1F5A&DEV_0460&REV_03\4&5158&0&00"
    std::string classGuid;   // as its instance key names it
    DeviceInstallParams installParams;
};

// The devices of one setup class (HDEVINFO), in instance key order.
class DeviceInfoSet {
public:
    // SetupDiGetClassDevs: every device whose instance key names `classGuid`
    // (compared without regard to letter case), present or not.
    static Result<DeviceInfoSet, RegStatus> forClass(std::string_view classGuid);

    std::size_t size() const { return devices_.size(); }
    // SetupDiEnumDeviceInfo: null past the last one.
    DeviceInfo* device(std::size_t index) {
        return index < devices_.size() ? &devices_[index] : nullptr;
    }
    // The device of an instance id, or null.
    DeviceInfo* find(std::string_view instanceId);

private:
    std::vector<DeviceInfo> devices_;
};

// SetupDiOpenDevRegKey(DICS_FLAG_GLOBAL, 0, DIREG_DRV, KEY_ALL_ACCESS): the
// device's driver key, the numbered subkey under the class key that its instance
// key's "Driver" value names. kFileNotFound when it has none.
RegStatus setupDiOpenDevRegKey(DeviceInfoSet& set, const DeviceInfo& device, HKey* key);

// SetupDiGetDeviceRegistryPropertyW: the property's type and data (text as
// UTF-16LE with its terminator), by the buffer rules of regQueryValue: `*bytes`
// is the buffer size on entry and the data size on return; kMoreData with the
// size needed; kInvalidData (13) when the device has no such property.
RegStatus setupDiGetDeviceRegistryProperty(DeviceInfoSet& set, const DeviceInfo& device,
                                           DeviceProperty property, std::uint32_t* type, void* data,
                                           std::uint32_t* bytes);
// SetupDiSetDeviceRegistryPropertyW: text data as UTF-16LE (cut at its first NUL).
// Only the friendly name and the location may be set (kInvalidParameter otherwise).
RegStatus setupDiSetDeviceRegistryProperty(DeviceInfoSet& set, const DeviceInfo& device,
                                           DeviceProperty property, const void* data,
                                           std::uint32_t bytes);
inline constexpr RegStatus kInvalidData = static_cast<RegStatus>(13);

RegStatus setupDiGetDeviceInstallParams(DeviceInfoSet& set, const DeviceInfo& device,
                                        DeviceInstallParams* params);
RegStatus setupDiSetDeviceInstallParams(DeviceInfoSet& set, DeviceInfo& device,
                                        const DeviceInstallParams& params);

// A property page provider's request (SP_PROPSHEETPAGE_REQUEST) and the function
// that adds a page to the sheet (LPFNADDPROPSHEETPAGE: nonzero on success).
inline constexpr std::uint32_t kSpPropSheetPageRequestSize = 32;
inline constexpr std::uint32_t kPageAdvancedDeviceProperties =
    3;  // SPPSR_ENUM_ADV_DEVICE_PROPERTIES
struct PropSheetPageRequest {
    std::uint32_t size = kSpPropSheetPageRequestSize;
    std::uint32_t pageRequested = kPageAdvancedDeviceProperties;
    DeviceInfoSet* deviceInfoSet = nullptr;
    DeviceInfo* deviceInfoData = nullptr;
};
using AddPropSheetPageFn = int (*)(ui::PropSheetPageRecord* page, std::intptr_t lParam);
// The provider entry a device's installation names ("vexapp32.dll,PardexPropPage"
// in the driver key's EnumPropPages32): nonzero on success.
using PropPageProviderFn = int (*)(PropSheetPageRequest* request, AddPropSheetPageFn addPage,
                                   std::intptr_t lParam);
inline constexpr const char* kEnumPropPagesValue = "EnumPropPages32";

}  // namespace vexa::win32
