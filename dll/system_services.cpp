#include "dll/system_services.h"

#include <cstdio>
#include <string>

#include "dll/system_parts.h"
#include "platform/win32/files.h"
#include "platform/win32/language.h"
#include "platform/win32/sync.h"
#include "platform/win32/version.h"
#include "platform/win32/wow64.h"

namespace vexa::dll {
namespace {

class SystemFiles final : public FileServices {
public:
    std::optional<std::string> systemDirectory() override { return win32::systemDirectory(); }

    std::optional<std::string> currentDirectory() override {
        auto current = win32::currentDirectory();
        if (!current) {
            return std::nullopt;
        }
        return std::move(current).value();
    }

    bool fileExists(const std::string& path) override { return win32::findFirstFile(path).ok(); }

    VersionText fileVersion(const std::string& path) override {
        VersionText version;
        auto linuxPath = win32::toLinuxPath(path);
        if (!linuxPath) {
            return version;
        }
        auto info = win32::readVersionInfo(*linuxPath);
        if (!info) {
            return version;
        }
        version.readable = true;
        if (info->translations().empty()) {
            return version;
        }
        const win32::Translation first = info->translations().front();
        char subBlock[64];
        std::snprintf(subBlock, sizeof subBlock, "\\StringFileInfo\\%04x%04x\\FileVersion",
                      first.language, first.codePage);
        version.text = info->queryString(subBlock).value_or(std::string());
        return version;
    }

    bool isWow64Process() override { return win32::isWow64Process(); }
    bool disableRedirection(Handle& earlier) override {
        auto disabled = win32::disableFsRedirection();
        if (!disabled) {
            return false;
        }
        earlier = disabled->wasDisabled ? 1 : 0;
        return true;
    }
    void revertRedirection(Handle earlier) override {
        (void)win32::revertFsRedirection(win32::FsRedirection{earlier != 0});
    }
};

class SystemText final : public TextServices {
public:
    TextLanguage threadLanguage() override {
        return win32::threadUiLanguage() == win32::kLangJapanese ? TextLanguage::Japanese
                                                                 : TextLanguage::English;
    }
    std::string toNarrow(std::string_view utf8) override { return win32::utf8ToNarrow(utf8); }
};

// Threads and events are shared objects of the user-mode layer; a Handle is the
// address of a heap-held reference to one, released by closeThread / closeEvent.
class SystemNotify final : public NotifyObjects {
public:
    void setEvent(Handle event) override { object<win32::Event>(event)->set(); }
    void closeEvent(Handle event) override { delete &object<win32::Event>(event); }
    bool waitThread(Handle thread, std::uint32_t milliseconds) override {
        const win32::WaitResult waited = win32::waitForSingle(
            *object<win32::Thread>(thread), std::chrono::milliseconds(milliseconds));
        return waited.status == win32::WaitStatus::kSignaled;
    }
    void closeThread(Handle thread) override { delete &object<win32::Thread>(thread); }

private:
    template <typename T>
    static std::shared_ptr<T>& object(Handle handle) {
        return *reinterpret_cast<std::shared_ptr<T>*>(handle);
    }
};

class SystemNamedMutex final : public SystemMutex {
public:
    explicit SystemNamedMutex(std::unique_ptr<win32::NamedMutex> mutex)
        : mutex_(std::move(mutex)) {}
    // A mutex abandoned by a process that ended while holding it is owned all the same.
    void lock() override { mutex_->wait(win32::kInfinite); }
    void unlock() override { (void)mutex_->release(); }

private:
    std::unique_ptr<win32::NamedMutex> mutex_;
};

}  // namespace

struct SystemServices::Impl {
    std::unique_ptr<Registry> registry = makeSystemRegistry();
    std::unique_ptr<DeviceFiles> devices = makeSystemDeviceFiles();
    SystemFiles files;
    SystemNotify notify;
    SystemText text;
};

SystemServices::SystemServices() : impl_(std::make_unique<Impl>()) {
    services_.registry = impl_->registry.get();
    services_.devices = impl_->devices.get();
    services_.files = &impl_->files;
    services_.notify = &impl_->notify;
    services_.text = &impl_->text;
}

SystemServices::~SystemServices() = default;

std::unique_ptr<SystemMutex> SystemServices::openMutex(std::string_view name) {
    auto mutex = win32::NamedMutex::open(name);
    if (!mutex) {
        return nullptr;
    }
    return std::make_unique<SystemNamedMutex>(std::move(mutex).value());
}

}  // namespace vexa::dll
