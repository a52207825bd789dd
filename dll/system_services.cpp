#include "dll/system_services.h"
#include "platform/base/fault_injection.h"

#include <atomic>
#include <cstdio>
#include <semaphore>
#include <string>
#include <system_error>
#include <thread>

#include "dll/system_parts.h"
#include "platform/win32/language.h"
#include "platform/win32/sync.h"
#include "platform/win32/window.h"

namespace vexa::dll {
namespace {

class SystemText final : public TextServices {
public:
    TextLanguage threadLanguage() override {
        return win32::threadUiLanguage() == win32::kLangJapanese ? TextLanguage::Japanese
                                                                 : TextLanguage::English;
    }
    std::string toNarrow(std::string_view utf8) override { return win32::utf8ToNarrow(utf8); }
};

// Events are shared objects of the user-mode layer; an event Handle is the address
// of a heap-held reference to one (system_parts.h), released by closeEvent.
// Notification threads are joinable threads of their own: closing the handle of a
// thread whose body has returned joins it, so no code of the library runs on it any
// more once it is closed (the library may be unloaded next).
class SystemNotify final : public NotifyObjects {
public:
    // The first named event makes the process's table of event names; made here, as
    // the library is loaded, that table outlives the library's exit handler, which
    // closes the notification threads' events.
    SystemNotify() : named_(win32::Event::create(true, false, "VEXA_LIBRARY")) {}

    // A named event is a system object; when the name cannot be had (the user's object
    // directory refused) the event goes unnamed: only this process uses it.
    Handle createEvent(const std::string& name) override {
        std::shared_ptr<win32::Event> event = win32::Event::create(true, false, name);
        if (!event) {
            event = win32::Event::create(true, false);
        }
        return reinterpret_cast<Handle>(new std::shared_ptr<win32::Event>(std::move(event)));
    }
    void setEvent(Handle event) override { eventOf(event)->set(); }
    void resetEvent(Handle event) override { eventOf(event)->reset(); }
    bool waitEvent(Handle event) override {
        return win32::waitForSingle(*eventOf(event)).status == win32::WaitStatus::kSignaled;
    }
    void closeEvent(Handle event) override { delete &eventOf(event); }

    Handle createThread(std::function<void()> body) override {
        if (fault::injected(fault::Site::Thread)) {
            return kNoHandle;
        }
        auto thread = std::make_unique<NotifyThread>();
        NotifyThread* self = thread.get();
        try {
            // After `started` the thread touches only what it holds itself: a handle
            // closed while it runs frees the record.
            thread->thread =
                std::thread([self, returned = thread->returned, body = std::move(body)] {
                    self->id.store(win32::currentThreadId());
                    self->started.release();
                    body();
                    returned->set();
                });
        } catch (const std::system_error&) {
            return kNoHandle;
        }
        thread->started.acquire();
        return reinterpret_cast<Handle>(thread.release());
    }
    bool waitThread(Handle thread, std::uint32_t milliseconds) override {
        return win32::waitForSingle(*threadOf(thread).returned,
                                    std::chrono::milliseconds(milliseconds))
                   .status == win32::WaitStatus::kSignaled;
    }
    void closeThread(Handle thread) override {
        NotifyThread* t = &threadOf(thread);
        if (win32::waitForSingle(*t->returned, std::chrono::milliseconds(0)).status ==
            win32::WaitStatus::kSignaled) {
            t->thread.join();
        } else {
            t->thread.detach();
        }
        delete t;
    }
    std::uint32_t threadId(Handle thread) override { return threadOf(thread).id.load(); }
    std::uint32_t currentThreadId() override { return win32::currentThreadId(); }

    bool postMessage(void* window, std::uint32_t message, std::uintptr_t wParam,
                     std::intptr_t lParam) override {
        return VexaPostMessage(window, message, wParam, lParam) != 0;
    }

private:
    std::shared_ptr<win32::Event> named_;

    struct NotifyThread {
        std::thread thread;
        std::atomic<std::uint32_t> id{0};
        std::binary_semaphore started{0};
        std::shared_ptr<win32::Event> returned = win32::Event::create(true, false);
    };
    static std::shared_ptr<win32::Event>& eventOf(Handle event) {
        return *reinterpret_cast<std::shared_ptr<win32::Event>*>(event);
    }
    static NotifyThread& threadOf(Handle thread) {
        return *reinterpret_cast<NotifyThread*>(thread);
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
    std::unique_ptr<FileServices> files = makeSystemFiles();
    SystemNotify notify;
    SystemText text;
};

SystemServices::SystemServices() : impl_(std::make_unique<Impl>()) {
    services_.registry = impl_->registry.get();
    services_.devices = impl_->devices.get();
    services_.files = impl_->files.get();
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
