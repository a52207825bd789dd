// The system services the library core uses, as small interfaces: the registry view
// of the device class key, device files and their control requests, files and
// version resources, the named mutex, notification threads, events and window
// messages, and the language and narrow encoding of texts. The library runs on
// SystemServices (backed by platform/win32); tests give the core their own
// implementations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dll/result_text.h"

namespace vexa::dll {

// A pointer-sized handle value; kNoHandle (all bits set) is "none".
using Handle = std::uintptr_t;
inline constexpr Handle kNoHandle = ~Handle{0};

// An open registry key, read-only.
class RegistryKey {
public:
    virtual ~RegistryKey() = default;

    enum class Enum { kOk, kNoMoreItems, kMoreData, kError };
    // Name of subkey `index` into `name` when it fits in `maxChars` characters
    // (terminator included); kMoreData when it does not.
    virtual Enum enumSubkey(std::uint32_t index, std::size_t maxChars, std::string& name) = 0;
    // Opens a subkey for reading; null when it cannot be opened.
    virtual std::unique_ptr<RegistryKey> openSubkey(const std::string& name) = 0;
    // Value bytes as the narrow view stores them (text values in the narrow encoding,
    // with their terminating NUL), cut to their first `maxBytes`; nullopt when the value
    // is missing.
    virtual std::optional<std::vector<std::uint8_t>> queryValue(const char* name,
                                                                std::size_t maxBytes) = 0;

    // One subkey with its values, each as queryValue gives it (not cut).
    struct Subkey {
        std::string name;
        std::vector<std::pair<std::string, std::vector<std::uint8_t>>> values;
    };
    // Every subkey with all of its values, read at once (one consistent view);
    // nullopt when this key cannot, and the caller reads subkey by subkey.
    virtual std::optional<std::vector<Subkey>> readSubkeys() { return std::nullopt; }
};

// The registry's HKEY_LOCAL_MACHINE.
class Registry {
public:
    virtual ~Registry() = default;
    // Opens HKLM\<path> for reading; null when it cannot be opened.
    virtual std::unique_ptr<RegistryKey> openMachineKey(const char* path) = 0;
};

// Device files of the driver's interface.
class DeviceFiles {
public:
    virtual ~DeviceFiles() = default;
    // Opens a device path ("\\?\..." or "\\.\...") for reading and writing, shared,
    // open-existing, overlapped. kNoHandle on failure.
    virtual Handle openDevice(const char* path) = 0;
    // One control request without an overlapped structure: `block` is sent as input
    // and receives the output, both `size` bytes. False when the call failed.
    virtual bool control(Handle handle, std::uint32_t code, void* block, std::uint32_t size) = 0;
    // The same for a block that holds zeros in the `zerosLength` bytes at `zerosAt`:
    // those are neither sent nor written again but for what the reply sets there.
    // By default a plain control.
    virtual bool controlWithZeros(Handle handle, std::uint32_t code, void* block,
                                  std::uint32_t size, std::uint32_t /*zerosAt*/,
                                  std::uint32_t /*zerosLength*/) {
        return control(handle, code, block, size);
    }
    // False when the handle could not be closed.
    virtual bool closeDevice(Handle handle) = 0;
    // The presence test of the table's scan: whether openDevice would reach the
    // device. By default an open that is closed at once.
    virtual bool deviceReachable(const char* path) {
        const Handle handle = openDevice(path);
        if (handle == kNoHandle) {
            return false;
        }
        closeDevice(handle);
        return true;
    }

    // Overlapped requests (an OVERLAPPED record with its event). A record belongs to
    // one thread and carries one request at a time; it is reusable once that request
    // is done. createOverlapped gives kNoHandle when no record can be made.
    virtual Handle createOverlapped(Handle event) = 0;
    // Starts `code` on `handle` with `block` as input and output (both `size` bytes,
    // alive and unmoved until the request is done); its completion sets the record's
    // event. A request that cannot be started sets the event at once, as one that
    // failed at once would.
    virtual void controlOverlapped(Handle handle, std::uint32_t code, void* block,
                                   std::uint32_t size, Handle record) = 0;
    // A request of the record that is still outstanding is cancelled and waited for:
    // afterwards nothing writes its block any more.
    virtual void cancelOverlapped(Handle handle, Handle record) = 0;
    virtual void closeOverlapped(Handle record) = 0;

    // Waits on this thread for the record's request (started on `handle`) to be
    // done, the thread reading the completion itself (no hand-off through another
    // thread). kInterrupted once interruptWaits(handle) came (since the last wait it
    // ended); the request is then still outstanding. kUnsupported (the default):
    // the caller waits on the record's event, which interruptWaits' caller sets.
    enum class Waited { kDone, kInterrupted, kUnsupported };
    virtual Waited waitOverlapped(Handle /*handle*/, Handle /*record*/) {
        return Waited::kUnsupported;
    }
    // Ends the waitOverlapped running now on `handle`, or else the next one. Any
    // thread, while the handle is open.
    virtual void interruptWaits(Handle /*handle*/) {}
};

// File services of the version check. Paths are platform paths ("C:\...").
class FileServices {
public:
    virtual ~FileServices() = default;
    virtual std::optional<std::string> systemDirectory() = 0;
    virtual std::optional<std::string> currentDirectory() = 0;
    // A directory search for exactly this name finds a file.
    virtual bool fileExists(const std::string& path) = 0;

    struct VersionText {
        bool readable = false;  // the file's version information could be read at all
        std::string text;       // FileVersion of the first translation; empty when missing
    };
    virtual VersionText fileVersion(const std::string& path) = 0;

    // The process is a 32-bit process on the 64-bit system, whose system directory
    // is redirected to the one for 32-bit programs.
    virtual bool isWow64Process() { return false; }
    // Switches that redirection off for the calling thread until revertRedirection
    // with the value stored in `earlier`; false when it could not be switched off.
    virtual bool disableRedirection(Handle& earlier) {
        earlier = 0;
        return false;
    }
    virtual void revertRedirection(Handle earlier) { (void)earlier; }
};

// Threads, events and window messages of the notification machinery.
class NotifyObjects {
public:
    virtual ~NotifyObjects() = default;

    // A manual-reset event, not signalled, named `name` within the process; 0 when
    // none can be made.
    virtual Handle createEvent(const std::string& name) = 0;
    virtual void setEvent(Handle event) = 0;
    virtual void resetEvent(Handle event) = 0;
    // Waits without time-out until the event is signalled; false when the wait fails.
    virtual bool waitEvent(Handle event) = 0;
    virtual void closeEvent(Handle event) = 0;

    // Runs `body` on a new thread; kNoHandle when no thread can be made.
    virtual Handle createThread(std::function<void()> body) = 0;
    // Waits at most `milliseconds` for the thread's body to return; true once it has.
    virtual bool waitThread(Handle thread, std::uint32_t milliseconds) = 0;
    // Releases the handle. A thread whose body has returned is finished off here (no
    // code of it runs afterwards); one still running goes on on its own.
    virtual void closeThread(Handle thread) = 0;
    // Thread identifiers: of the thread of a handle, and of the calling thread.
    virtual std::uint32_t threadId(Handle thread) = 0;
    virtual std::uint32_t currentThreadId() = 0;

    // Posts (never sends) a message to a window with the narrow-character post of the
    // platform; false when `window` is not a window or its queue is full.
    virtual bool postMessage(void* window, std::uint32_t message, std::uintptr_t wParam,
                             std::intptr_t lParam) = 0;
};

// The named mutex shared by every process of the system; recursive per thread.
class SystemMutex {
public:
    virtual ~SystemMutex() = default;
    virtual void lock() = 0;
    virtual void unlock() = 0;
};

// Language and encoding of texts handed to the application.
class TextServices {
public:
    virtual ~TextServices() = default;
    // The calling thread's user-interface language, as far as texts are concerned.
    virtual TextLanguage threadLanguage() = 0;
    // UTF-8 -> the process's narrow encoding.
    virtual std::string toNarrow(std::string_view utf8) = 0;
};

// Everything the core needs, gathered.
struct Services {
    Registry* registry = nullptr;
    DeviceFiles* devices = nullptr;
    FileServices* files = nullptr;
    NotifyObjects* notify = nullptr;
    TextServices* text = nullptr;
};

}  // namespace vexa::dll
