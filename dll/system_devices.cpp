// Device files on the user-mode device-file client. A Handle is the address of the
// open DeviceFile; closeDevice ends it.
#include "dll/system_parts.h"
#include "platform/win32/devio/device_file.h"

namespace vexa::dll {
namespace {

using win32::devio::DeviceFile;

class SystemDevices final : public DeviceFiles {
public:
    Handle openDevice(const char* path) override {
        win32::devio::OpenMode mode;
        mode.overlapped = true;
        auto file = DeviceFile::open(path, mode);
        if (!file) {
            return kNoHandle;
        }
        return reinterpret_cast<Handle>(std::move(file).value().release());
    }

    bool control(Handle handle, std::uint32_t code, void* block, std::uint32_t size) override {
        std::uint32_t bytes = 0;
        return file(handle).control(code, block, size, block, size, &bytes).ok();
    }

    bool closeDevice(Handle handle) override {
        DeviceFile* open = &file(handle);
        const bool closed = open->close().ok();
        delete open;
        return closed;
    }

private:
    static DeviceFile& file(Handle handle) { return *reinterpret_cast<DeviceFile*>(handle); }
};

}  // namespace

std::unique_ptr<DeviceFiles> makeSystemDeviceFiles() {
    return std::make_unique<SystemDevices>();
}

}  // namespace vexa::dll
