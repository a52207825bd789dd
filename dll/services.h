// The system services the library core uses, as small interfaces: the registry view
// of the device class key, device files and their control requests, files and
// version resources, the named mutex, notification threads and events, and the
// language and narrow encoding of texts. The library runs on SystemServices (backed
// by platform/win32); tests give the core their own implementations.
#pragma once

#include <cstddef>
#include <cstdint>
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
    // False when the handle could not be closed.
    virtual bool closeDevice(Handle handle) = 0;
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

// Threads and events of the notification machinery, as far as the core releases them.
class NotifyObjects {
public:
    virtual ~NotifyObjects() = default;
    virtual void setEvent(Handle event) = 0;
    virtual void closeEvent(Handle event) = 0;
    // Waits at most `milliseconds` for the thread to end; true when it has ended.
    virtual bool waitThread(Handle thread, std::uint32_t milliseconds) = 0;
    virtual void closeThread(Handle thread) = 0;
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
