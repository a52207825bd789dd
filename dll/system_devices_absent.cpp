// Device files for a build without the device-file client: nothing can be opened.
#include "dll/system_parts.h"

namespace vexa::dll {
namespace {
class NoDevices final : public DeviceFiles {
public:
    Handle openDevice(const char*) override { return kNoHandle; }
    bool control(Handle, std::uint32_t, void*, std::uint32_t) override { return false; }
    bool closeDevice(Handle) override { return false; }
};
}  // namespace

std::unique_ptr<DeviceFiles> makeSystemDeviceFiles() {
    return std::make_unique<NoDevices>();
}

}  // namespace vexa::dll
