// In-memory services for the library core: a registry class key, device files with a
// scripted driver (overlapped requests completed by the test), files with version
// texts, real threads and events with a log of posted messages, a recursive mutex and
// texts in UTF-8.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "dll/device_table.h"
#include "dll/library.h"
#include "dll/services.h"
#include "driver/vexa_ioctl.h"

namespace vexa::dll::testing {

// A registry string value: the text's bytes plus a terminating zero. "QOR000" becomes 7 bytes.
inline std::vector<std::uint8_t> textValue(const std::string& text) {
    std::vector<std::uint8_t> bytes(text.begin(), text.end());
    bytes.push_back(0);
    return bytes;
}

// A four-byte little-endian registry number. 12 becomes {12, 0, 0, 0} and 0x22 becomes {0x22, 0,
// 0, 0}.
inline std::vector<std::uint8_t> numberValue(std::uint32_t value) {
    return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
            static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
}

// The device class key as a map of subkeys. openMachineKey hands out a root key with no values of
// its own, and its subkeys point at the maps stored here.
class FakeRegistry final : public Registry {
public:
    using Values = std::map<std::string, std::vector<std::uint8_t>>;
    // When false, openMachineKey returns null as if the class key were absent.
    bool classKeyPresent = true;
    // std::map orders by name, so subkey "0003" enumerates before "0005".
    std::map<std::string, Values> subkeys;  // class subkeys by name, enumerated in name order

    // A board as the driver publishes it: subkey `number`, link "\??\board<number>".
    void addBoard(int number, const std::string& deviceName,
                  const std::string& driverDesc = "MorvaneQORNET Q4M6-R03",
                  std::uint32_t category = 12) {
        // Four digits plus the terminator fit in eight bytes. Board 3 gets subkey "0003".
        char key[8];
        std::snprintf(key, sizeof key, "%04d", number);
        // Adding the same number again replaces every value of that subkey.
        subkeys[key] = Values{{"CategoryType", numberValue(category)},
                              {"SymbolicName", textValue(linkOf(number))},
                              {"DriverDesc", textValue(driverDesc)},
                              {"DeviceID", textValue(std::to_string(number))},
                              {"DeviceType", numberValue(0x22)},
                              {"DeviceName", textValue(deviceName)}};
    }
    static std::string linkOf(int number) { return "\\??\\board" + std::to_string(number); }
    static std::string pathOf(int number) { return "\\\\?\\board" + std::to_string(number); }

    std::unique_ptr<RegistryKey> openMachineKey(const char* path) override;
};

// A key over the registry's subkey map. values_ is null for the root key and points into
// FakeRegistry::subkeys otherwise. std::map keeps element addresses on insert, so the pointer
// survives later addBoard calls.
class FakeKey final : public RegistryKey {
public:
    FakeKey(FakeRegistry* registry, const FakeRegistry::Values* values)
        : registry_(registry), values_(values) {}
    // Every key enumerates the registry's class subkeys by position in name order, whichever key
    // it is called on.
    Enum enumSubkey(std::uint32_t index, std::size_t maxChars, std::string& name) override {
        if (index >= registry_->subkeys.size()) {
            return Enum::kNoMoreItems;
        }
        auto it = std::next(registry_->subkeys.begin(), index);
        // The name plus its terminator must fit. "0003" needs 5 characters, so maxChars 4 yields
        // kMoreData and leaves name unchanged.
        if (it->first.size() + 1 > maxChars) {
            return Enum::kMoreData;
        }
        name = it->first;
        return Enum::kOk;
    }
    std::unique_ptr<RegistryKey> openSubkey(const std::string& name) override {
        auto it = registry_->subkeys.find(name);
        if (it == registry_->subkeys.end()) {
            return nullptr;
        }
        // The new key reads values straight from the stored map entry, so later edits to that
        // entry show through it.
        return std::make_unique<FakeKey>(registry_, &it->second);
    }
    // Returns a copy of the value cut to maxBytes. DeviceName "QOR000" is 7 bytes, so maxBytes 4
    // gives "QOR0" with no terminator. The root key and unknown names give nullopt.
    std::optional<std::vector<std::uint8_t>> queryValue(const char* name,
                                                        std::size_t maxBytes) override {
        if (values_ == nullptr) {
            return std::nullopt;
        }
        auto it = values_->find(name);
        if (it == values_->end()) {
            return std::nullopt;
        }
        std::vector<std::uint8_t> bytes = it->second;
        bytes.resize(std::min(bytes.size(), maxBytes));
        return bytes;
    }

private:
    FakeRegistry* registry_;
    const FakeRegistry::Values* values_;
};

// Only the exact kDeviceClassKey path opens, and only while classKeyPresent is set.
inline std::unique_ptr<RegistryKey> FakeRegistry::openMachineKey(const char* path) {
    if (!classKeyPresent || std::string(path) != kDeviceClassKey) {
        return nullptr;
    }
    return std::make_unique<FakeKey>(this, nullptr);
}

// Device files whose driver answers from a script; counts what reaches it.
class FakeDevices final : public DeviceFiles {
public:
    std::set<std::string> present;                     // paths that open
    std::map<std::uint32_t, std::uint32_t> resultFor;  // control code -> result written
    std::set<std::uint32_t> failingCodes;              // control calls that fail
    // Even when set, closeDevice still forgets the handle and counts the close; only its return
    // value reports failure.
    bool closeFails = false;
    // Copied into modelName of a device name block when IOCTL_VEXA_QUERY_DEVICE_NAME succeeds.
    // Only its characters are written, so the rest of modelName keeps what the block already held.
    std::string modelName = "Q4M6-R03";
    // Plays the driver after the scripted result is written: may change any byte of
    // the block, the result included. Runs under `lock`.
    std::function<void(std::uint32_t code, void* block, std::uint32_t size)> serve;

    // Codes that reached an open handle, in order. Failing synchronous codes are listed;
    // overlapped requests refused by failingCodes are not.
    std::vector<std::uint32_t> codesSent;
    // Counts successful opens only. closes counts every close call, failing ones included.
    int opens = 0;
    int closes = 0;
    // Handle to the path it was opened with. control and controlOverlapped accept only handles
    // listed here.
    std::map<Handle, std::string> openHandles;

    // Guards everything above: the library sends requests without its mutex.
    std::recursive_mutex lock;

    // Handles come from the same counter as overlapped records, so no two handles share a value.
    Handle openDevice(const char* path) override {
        std::lock_guard<std::recursive_mutex> guard(lock);
        if (!present.count(path)) {
            return kNoHandle;
        }
        ++opens;
        const Handle handle = nextHandle_++;
        openHandles[handle] = path;
        return handle;
    }
    // Steps, in order: refuse unknown handles, log the code, fail scripted codes, write the model
    // name, write the scripted result (default 0), then let serve rewrite anything.
    bool control(Handle handle, std::uint32_t code, void* block, std::uint32_t size) override {
        std::lock_guard<std::recursive_mutex> guard(lock);
        if (!openHandles.count(handle)) {
            return false;
        }
        codesSent.push_back(code);
        if (failingCodes.count(code)) {
            return false;
        }
        std::uint32_t result = resultFor.count(code) ? resultFor[code] : 0;
        if (code == IOCTL_VEXA_QUERY_DEVICE_NAME && result == 0) {
            auto* name = static_cast<VEXA_DEVICE_NAME_BLOCK*>(block);
            for (std::size_t i = 0; i < modelName.size(); ++i) {
                name->modelName[i] = static_cast<std::uint8_t>(modelName[i]);
            }
        }
        // For most blocks the result sits in the last four bytes. A 16-byte block gets it at
        // offset 12.
        std::memcpy(static_cast<char*>(block) + resultOffset(code, size), &result, 4);
        // serve runs after the scripted result is written, so it can overwrite it.
        if (serve) {
            serve(code, block, size);
        }
        return true;
    }
    // Erases the handle whether or not it was open.
    bool closeDevice(Handle handle) override {
        std::lock_guard<std::recursive_mutex> guard(lock);
        ++closes;
        openHandles.erase(handle);
        return !closeFails;
    }

    // Overlapped requests: each record carries at most one outstanding request; the
    // test completes it (completeWait) or the library cancels it.
    struct Record {
        Handle event = 0;
        std::uint32_t code = 0;
        void* block = nullptr;
        std::uint32_t size = 0;
        // True from controlOverlapped until completeOverlapped or cancelOverlapped; only then may
        // the block be written or the event set for it.
        bool outstanding = false;
    };
    std::map<Handle, Record> records;  // by record handle
    // Counts only cancels that found a request outstanding.
    int overlappedCancels = 0;
    // Set by the test's notification objects: sets an event.
    std::function<void(Handle)> setEvent;
    std::condition_variable_any changed;  // any change of `records`, under `lock`

    // A new record holds its event and no request; controlOverlapped later starts one on it.
    Handle createOverlapped(Handle event) override {
        std::lock_guard<std::recursive_mutex> guard(lock);
        const Handle record = nextHandle_++;
        records[record].event = event;
        return record;
    }
    // records.at throws for an unknown record. The block pointer is kept, and completeOverlapped
    // writes into it later, so the caller's block must outlive the request.
    void controlOverlapped(Handle handle, std::uint32_t code, void* block, std::uint32_t size,
                           Handle record) override {
        std::lock_guard<std::recursive_mutex> guard(lock);
        Record& r = records.at(record);
        if (!openHandles.count(handle) || failingCodes.count(code)) {
            // The event is set at once, so a waiter wakes even though no request is outstanding
            // and no code was logged.
            setEvent(r.event);  // not started
            return;
        }
        codesSent.push_back(code);
        r.code = code;
        r.block = block;
        r.size = size;
        r.outstanding = true;
        // Wakes completeOverlapped and waitOutstanding, which wait on this condition under the
        // same recursive lock.
        changed.notify_all();
    }
    // The device handle is ignored. A record with nothing outstanding is left alone and its event
    // is not set.
    void cancelOverlapped(Handle, Handle record) override {
        std::lock_guard<std::recursive_mutex> guard(lock);
        Record& r = records.at(record);
        if (r.outstanding) {
            r.outstanding = false;
            ++overlappedCancels;
            setEvent(r.event);
        }
    }
    // Erasing the record makes any later use of its handle through records.at throw.
    void closeOverlapped(Handle record) override {
        std::lock_guard<std::recursive_mutex> guard(lock);
        records.erase(record);
        changed.notify_all();
    }

    // Waits (real time, generous) until a request of `code` is outstanding, then
    // completes it with result 0 as the driver would. False when none came.
    bool completeOverlapped(std::uint32_t code = IOCTL_VEXA_WAIT_EVENT) {
        // condition_variable_any is needed because the lock is a recursive_mutex.
        std::unique_lock<std::recursive_mutex> guard(lock);
        Record* found = nullptr;
        // The predicate remembers the first matching record in handle order, and the completion
        // below acts on it.
        const bool came = changed.wait_for(guard, std::chrono::seconds(30), [&] {
            for (auto& [handle, r] : records) {
                if (r.outstanding && r.code == code) {
                    found = &r;
                    return true;
                }
            }
            return false;
        });
        if (!came) {
            return false;
        }
        found->outstanding = false;
        // Zeroing the whole block makes the result read 0 wherever resultOffset places it.
        std::memset(found->block, 0, found->size);
        // The event is set only after the block is written, so the waiter sees a completed block.
        setEvent(found->event);
        return true;
    }
    // Waits (real time, generous) until a request of `code` is outstanding.
    bool waitOutstanding(std::uint32_t code = IOCTL_VEXA_WAIT_EVENT) {
        std::unique_lock<std::recursive_mutex> guard(lock);
        // Waits like completeOverlapped, but leaves the request outstanding.
        return changed.wait_for(guard, std::chrono::seconds(30), [&] {
            for (const auto& [handle, r] : records) {
                if (r.outstanding && r.code == code) {
                    return true;
                }
            }
            return false;
        });
    }
    // Outstanding overlapped requests now.
    int outstanding() {
        std::lock_guard<std::recursive_mutex> guard(lock);
        int n = 0;
        for (const auto& [handle, r] : records) {
            n += r.outstanding ? 1 : 0;
        }
        return n;
    }

private:
    // Where a block keeps its result: at its end, but for two blocks.
    static std::size_t resultOffset(std::uint32_t code, std::uint32_t size) {
        // Input change and wait blocks keep their result at a named field. Every other block keeps
        // it in its last four bytes.
        switch (code) {
            case IOCTL_VEXA_GET_INPUT_CHANGE:
                return offsetof(VEXA_INPUT_CHANGE_BLOCK, result);
            case IOCTL_VEXA_WAIT_EVENT:
                return offsetof(VEXA_WAIT_BLOCK, result);
            default:
                return size - 4;
        }
    }

    // Starts at 100 and is shared by device handles and overlapped records.
    Handle nextHandle_ = 100;
};

// Files keyed by exact path. The library and driver start with version "1, 1, 0, 0", and the local
// copy under the current directory is absent until a test adds it.
class FakeFiles final : public FileServices {
public:
    struct File {
        bool readable = true;
        std::string version;
    };
    std::map<std::string, File> files;
    // nullopt makes currentDirectory report no directory.
    std::optional<std::string> current = "C:\\work";

    static constexpr const char* kLibrary = "C:\\Windows\\System32\\vexa.DLL";
    static constexpr const char* kDriver = "C:\\Windows\\System32\\drivers\\vexa.SYS";
    static constexpr const char* kLocal = "C:\\work\\vexa.DLL";

    FakeFiles() {
        files[kLibrary] = {true, "1, 1, 0, 0"};
        files[kDriver] = {true, "1, 1, 0, 0"};
    }
    std::optional<std::string> systemDirectory() override { return "C:\\Windows\\System32"; }
    std::optional<std::string> currentDirectory() override { return current; }
    bool fileExists(const std::string& path) override { return files.count(path) != 0; }
    // A missing or unreadable file gives a default VersionText; any other file gives its version
    // text.
    VersionText fileVersion(const std::string& path) override {
        auto it = files.find(path);
        if (it == files.end() || !it->second.readable) {
            return {};
        }
        return {true, it->second.version};
    }
};

// Real threads and events; window messages go to a log that callbacks of the tests
// write to as well, so the order of both can be checked.
class FakeNotify final : public NotifyObjects {
public:
    // Heap-allocated; its handle is its address.
    struct Event {
        std::mutex lock;
        std::condition_variable cv;
        bool signalled = false;
        std::string name;
    };
    struct Thread {
        std::thread thread;
        std::uint32_t id = 0;
        std::mutex lock;
        std::condition_variable cv;
        bool returned = false;
    };

    bool failThreads = false;  // createThread makes no thread
    // threadsMade only grows. openEvents and openThreads fall again on close.
    std::atomic<int> threadsMade{0};
    std::atomic<int> openEvents{0};
    std::atomic<int> openThreads{0};
    // Called (with the time limit) as waitThread starts waiting for a thread that has
    // not returned yet.
    std::function<void(std::uint32_t)> onWaitForRunningThread;

    // Events start unsignalled. The name is stored only.
    Handle createEvent(const std::string& name) override {
        auto* e = new Event;
        e->name = name;
        ++openEvents;
        return reinterpret_cast<Handle>(e);
    }
    void setEvent(Handle event) override {
        Event& e = eventOf(event);
        std::lock_guard<std::mutex> guard(e.lock);
        e.signalled = true;
        e.cv.notify_all();
    }
    void resetEvent(Handle event) override {
        Event& e = eventOf(event);
        std::lock_guard<std::mutex> guard(e.lock);
        e.signalled = false;
    }
    // Waits without a time limit and does not reset the event, so an event stays signalled until
    // resetEvent.
    bool waitEvent(Handle event) override {
        Event& e = eventOf(event);
        std::unique_lock<std::mutex> guard(e.lock);
        e.cv.wait(guard, [&] { return e.signalled; });
        return true;
    }
    // Frees the event; its handle must not be used afterwards.
    void closeEvent(Handle event) override {
        --openEvents;
        delete &eventOf(event);
    }

    // Returns only after the new thread has stored its id, so threadId is valid as soon as the
    // handle is returned.
    Handle createThread(std::function<void()> body) override {
        if (failThreads) {
            return kNoHandle;
        }
        auto* t = new Thread;
        std::mutex started;
        std::condition_variable startedCv;
        bool known = false;
        t->thread = std::thread([t, body = std::move(body), &started, &startedCv, &known] {
            {
                std::lock_guard<std::mutex> guard(started);
                t->id = static_cast<std::uint32_t>(::gettid());
                known = true;
                startedCv.notify_all();
            }
            // After the body returns, returned is set under the thread's lock and waiters are
            // woken.
            body();
            std::lock_guard<std::mutex> guard(t->lock);
            t->returned = true;
            t->cv.notify_all();
        });
        std::unique_lock<std::mutex> guard(started);
        startedCv.wait(guard, [&] { return known; });
        ++threadsMade;
        ++openThreads;
        return reinterpret_cast<Handle>(t);
    }
    // The hook runs only for a thread still running with a nonzero limit, and it runs under the
    // thread's lock. A limit of 0 only checks returned.
    bool waitThread(Handle thread, std::uint32_t milliseconds) override {
        Thread& t = threadOf(thread);
        std::unique_lock<std::mutex> guard(t.lock);
        if (!t.returned && milliseconds > 0 && onWaitForRunningThread) {
            onWaitForRunningThread(milliseconds);
        }
        return t.cv.wait_for(guard, std::chrono::milliseconds(milliseconds),
                             [&] { return t.returned; });
    }
    // A returned thread is joined, and a running one is detached. The record is freed in both
    // cases.
    void closeThread(Handle thread) override {
        Thread* t = &threadOf(thread);
        bool returned;
        {
            std::lock_guard<std::mutex> guard(t->lock);
            returned = t->returned;
        }
        if (returned) {
            t->thread.join();
        } else {
            t->thread.detach();
        }
        --openThreads;
        delete t;
    }
    std::uint32_t threadId(Handle thread) override { return threadOf(thread).id; }
    // gettid gives the kernel thread id, the same value threadId recorded inside the thread.
    std::uint32_t currentThreadId() override { return static_cast<std::uint32_t>(::gettid()); }

    // A message 0x401 with wParam 3 and lParam 0 is logged as "msg <window> 401 3 0", all numbers
    // in hex.
    bool postMessage(void* window, std::uint32_t message, std::uintptr_t wParam,
                     std::intptr_t lParam) override {
        char line[96];
        std::snprintf(line, sizeof line, "msg %p %x %lx %lx", window, message,
                      static_cast<unsigned long>(wParam), static_cast<unsigned long>(lParam));
        append(line);
        return true;
    }

    // The notices so far ("msg WINDOW MESSAGE WPARAM LPARAM", "cb ..." from the tests).
    void append(const std::string& line) {
        std::lock_guard<std::mutex> guard(logLock_);
        log_.push_back(line);
        logChanged_.notify_all();
    }
    // Returns a copy taken under the log lock.
    std::vector<std::string> log() {
        std::lock_guard<std::mutex> guard(logLock_);
        return log_;
    }
    // Waits (real time, generous) until the log holds `count` lines.
    bool waitForLog(std::size_t count) {
        std::unique_lock<std::mutex> guard(logLock_);
        return logChanged_.wait_for(guard, std::chrono::seconds(30),
                                    [&] { return log_.size() >= count; });
    }

private:
    static Event& eventOf(Handle event) { return *reinterpret_cast<Event*>(event); }
    static Thread& threadOf(Handle thread) { return *reinterpret_cast<Thread*>(thread); }

    std::mutex logLock_;
    std::condition_variable logChanged_;
    std::vector<std::string> log_;
};

// The language is set by the test. toNarrow returns the UTF-8 unchanged, so texts compare as
// UTF-8.
class FakeText final : public TextServices {
public:
    TextLanguage language = TextLanguage::English;
    TextLanguage threadLanguage() override { return language; }
    std::string toNarrow(std::string_view utf8) override { return std::string(utf8); }
};

// depth counts nested locks. A depth of 0 after a call shows every lock was paired with an unlock.
// It changes only while mutex_ is held.
class FakeMutex final : public SystemMutex {
public:
    explicit FakeMutex(int* depth) : depth_(depth) {}
    void lock() override {
        mutex_.lock();
        ++*depth_;
    }
    void unlock() override {
        --*depth_;
        mutex_.unlock();
    }

private:
    std::recursive_mutex mutex_;
    int* depth_;
};

// A library on fakes; the fakes stay reachable for scripting and checks.
struct FakeSystem {
    FakeRegistry registry;
    FakeDevices devices;
    FakeFiles files;
    FakeNotify notify;
    FakeText text;
    int mutexDepth = 0;
    // Passed to the library as its process id.
    static constexpr std::uint32_t kProcessId = 4242;

    // Overlapped completions and cancels signal events through notify, the same objects
    // createEvent makes.
    FakeSystem() {
        devices.setEvent = [this](Handle event) { notify.setEvent(event); };
    }

    Services services() {
        Services s;
        s.registry = &registry;
        s.devices = &devices;
        s.files = &files;
        s.notify = &notify;
        s.text = &text;
        return s;
    }
    std::unique_ptr<Library> makeLibrary() {
        return std::make_unique<Library>(services(), std::make_unique<FakeMutex>(&mutexDepth),
                                         kProcessId);
    }
    // Registers a board in the registry and makes its device present.
    void addBoard(int number, const std::string& name) {
        registry.addBoard(number, name);
        devices.present.insert(FakeRegistry::pathOf(number));
    }
};

}  // namespace vexa::dll::testing
