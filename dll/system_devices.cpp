// Device files on the user-mode device-file client. A Handle is the address of the
// open DeviceFile; closeDevice ends it. An overlapped record is the address of a
// devio Overlapped whose event is the one given.
#include "dll/system_parts.h"
#include "platform/win32/devio/device_file.h"

namespace vexa::dll {
namespace {

using win32::devio::DeviceFile;
using win32::devio::Overlapped;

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

    // The interface's socket is there: no connection made and dropped per board at
    // every scan, the board is opened once, by the QorInit that wants it.
    bool deviceReachable(const char* path) override { return DeviceFile::exists(path); }

    bool control(Handle handle, std::uint32_t code, void* block, std::uint32_t size) override {
        std::uint32_t bytes = 0;
        return file(handle).control(code, block, size, block, size, &bytes).ok();
    }

    bool controlWithZeros(Handle handle, std::uint32_t code, void* block, std::uint32_t size,
                          std::uint32_t zerosAt, std::uint32_t zerosLength) override {
        std::uint32_t bytes = 0;
        const ipc::KnownZeros zeros{zerosAt, std::size_t{zerosAt} + zerosLength};
        return file(handle).control(code, block, size, block, size, &bytes, zeros).ok();
    }

    bool closeDevice(Handle handle) override {
        DeviceFile* open = &file(handle);
        const bool closed = open->close().ok();
        delete open;
        return closed;
    }

    Handle createOverlapped(Handle event) override {
        const auto& shared = *reinterpret_cast<std::shared_ptr<win32::Event>*>(event);
        // The library's records are its notification threads': each waits for its
        // own requests (waitOverlapped, cancelOverlapped).
        return reinterpret_cast<Handle>(new Overlapped(shared, true));
    }

    void controlOverlapped(Handle handle, std::uint32_t code, void* block, std::uint32_t size,
                           Handle record) override {
        Overlapped* ov = overlapped(record);
        const Status<win32::Error> started =
            file(handle).controlOverlapped(code, block, size, block, size, ov);
        if (!started.ok() && started.error() != win32::devio::kIoPending) {
            ov->event()->set();  // not started: nothing else completes it
        }
    }

    void cancelOverlapped(Handle handle, Handle record) override {
        Overlapped* ov = overlapped(record);
        if (ov->id() == 0 || ov->done()) {
            return;
        }
        (void)file(handle).cancel(ov);
        (void)file(handle).overlappedResult(ov, nullptr, true);
    }

    void closeOverlapped(Handle record) override { delete overlapped(record); }

    Waited waitOverlapped(Handle handle, Handle record) override {
        return file(handle).waitOverlapped(overlapped(record)) ? Waited::kDone
                                                               : Waited::kInterrupted;
    }

    void interruptWaits(Handle handle) override { file(handle).interruptWaits(); }

private:
    static DeviceFile& file(Handle handle) { return *reinterpret_cast<DeviceFile*>(handle); }
    static Overlapped* overlapped(Handle record) { return reinterpret_cast<Overlapped*>(record); }
};

}  // namespace

std::unique_ptr<DeviceFiles> makeSystemDeviceFiles() {
    return std::make_unique<SystemDevices>();
}

}  // namespace vexa::dll
