#include "platform/win32/devio/device_file.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>

#include "platform/ipc/paths.h"
#include "platform/win32/root.h"

namespace vexa::win32::devio {
namespace {

Status<Error> fromStatus(uint32_t ntStatus) {
    uint32_t e = errorFromStatus(ntStatus);
    if (e == 0) {
        return {};
    }
    return Err{static_cast<Error>(e)};
}

// The link name inside a device path, or empty when it is not one.
std::string_view linkOf(std::string_view path) {
    if (path.size() > 4 && path[0] == '\\' && path[1] == '\\' &&
        (path[2] == '?' || path[2] == '.') && path[3] == '\\') {
        return path.substr(4);
    }
    return {};
}

// The runtime directories found so far, by root and what else decides the directory.
// A directory is kept only once found trusted: one that others cannot replace stays
// so while it is there, so its checks (the root's real path, owners, modes) are
// worked out once per process instead of at every open.
struct KnownRuntimeDirs {
    std::mutex lock;  // guards dirs; a leaf lock held for one lookup or change
    std::map<std::string, std::string> dirs;
};

// A static of the module it is linked into: freed when that module is unloaded
// (the library's unload waits for its threads first) or the process ends.
KnownRuntimeDirs& knownRuntimeDirs() {
    static KnownRuntimeDirs known;
    return known;
}

std::string runtimeDirKey(const std::string& root) {
    std::string key = root;
    for (const char* name : {"VEXA_RUNTIME_DIR", "XDG_RUNTIME_DIR"}) {
        const char* v = std::getenv(name);
        key += '\0';
        key += v != nullptr ? v : "";
    }
    return key;
}

// The runtime directory of `root`: the one kept, unless `fresh`, else found now.
Result<std::string, Error> runtimeDirOf(const std::string& root, bool fresh) {
    KnownRuntimeDirs& known = knownRuntimeDirs();
    const std::string key = runtimeDirKey(root);
    if (!fresh) {
        std::lock_guard guard(known.lock);
        if (auto it = known.dirs.find(key); it != known.dirs.end()) {
            return it->second;
        }
    }
    bool untrusted = false;
    auto dir = ipc::findRuntimeDir(root, &untrusted);
    if (!dir) {
        std::lock_guard guard(known.lock);
        known.dirs.erase(key);
        return Err{untrusted ? Error::kAccessDenied : Error::kFileNotFound};
    }
    std::lock_guard guard(known.lock);
    known.dirs[key] = *dir;
    return *dir;
}

}  // namespace

uint32_t errorFromStatus(uint32_t s) {
    switch (s) {
        case 0xC0000120:
            return 995;  // cancelled
        case 0xC000000D:
            return 87;  // invalid parameter
        case 0xC0000022:
            return 5;  // access denied
        case 0xC0000056:
            return 5;  // delete pending
        case 0xC000000E:
            return 2;  // no such device
        case 0xC0000034:
            return 2;  // object name not found
        case 0xC0000010:
            return 1;  // invalid device request
        case 0xC0000002:
            return 1;  // not implemented
        case 0xC0000023:
            return 122;  // buffer too small
        case 0x80000005:
            return 234;  // buffer overflow (data returned)
        case 0xC000009A:
            return 1450;  // insufficient resources
        case 0xC000009D:
            return 1167;  // device not connected
        case 0xC00000B5:
            return 121;  // the host did not answer in time
        case 0xC00000A3:
            return 21;  // device not ready
        case 0xC00000BB:
            return 50;  // not supported
        case 0xC0000184:
            return 22;  // invalid device state
        case 0xC0000185:
            return 1117;  // I/O device error
        default:
            break;
    }
    return (s >> 30) == 3 ? 31 : 0;  // other errors: general failure
}

Result<std::unique_ptr<DeviceFile>, Error> DeviceFile::open(std::string_view path, OpenMode mode) {
    return open(systemRoot(), path, mode);
}

Result<std::unique_ptr<DeviceFile>, Error> DeviceFile::open(const std::filesystem::path& root,
                                                            std::string_view path, OpenMode mode) {
    std::string_view link = linkOf(path);
    if (link.empty()) {
        return Err{Error::kInvalidName};
    }
    auto dir = runtimeDirOf(root.string(), false);
    if (!dir) {
        return Err{dir.error()};
    }
    const std::string socket(link);
    auto channel = ipc::Channel::open(ipc::interfaceSocketPath(*dir, socket));
    if (!channel &&
        (channel.error().sysErrno == ENOENT || channel.error().sysErrno == ECONNREFUSED)) {
        // Nothing there: the kept directory may be another host's by now.
        auto again = runtimeDirOf(root.string(), true);
        if (!again) {
            return Err{again.error()};
        }
        if (*again != *dir) {
            channel = ipc::Channel::open(ipc::interfaceSocketPath(*again, socket));
        }
    }
    if (!channel) {
        const ipc::OpenError& e = channel.error();
        if (e.sysErrno == EACCES || e.sysErrno == EPERM) {
            return Err{Error::kAccessDenied};
        }
        if (e.sysErrno != 0) {
            return Err{Error::kFileNotFound};
        }
        uint32_t w = errorFromStatus(e.status);
        return Err{w == 0 ? Error::kGeneralFailure : static_cast<Error>(w)};
    }
    return std::unique_ptr<DeviceFile>(new DeviceFile(std::move(*channel), mode));
}

bool DeviceFile::exists(std::string_view path) {
    std::string_view link = linkOf(path);
    if (link.empty()) {
        return false;
    }
    auto dir = runtimeDirOf(systemRoot().string(), false);
    if (!dir) {
        return false;
    }
    struct stat st {};
    const std::string socket = ipc::interfaceSocketPath(*dir, std::string(link));
    return ::lstat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

DeviceFile::~DeviceFile() {
    (void)close();
}

Status<Error> DeviceFile::control(uint32_t code, const void* in, uint32_t inLength, void* out,
                                  uint32_t outLength, uint32_t* bytesReturned) {
    return control(code, in, inLength, out, outLength, bytesReturned, ipc::KnownZeros{});
}

Status<Error> DeviceFile::control(uint32_t code, const void* in, uint32_t inLength, void* out,
                                  uint32_t outLength, uint32_t* bytesReturned,
                                  const ipc::KnownZeros& zeros) {
    uint32_t ignored = 0;
    uint32_t* bytes = bytesReturned != nullptr ? bytesReturned : &ignored;
    *bytes = 0;
    if (!channel_) {
        return Err{Error::kInvalidHandle};
    }
    uint32_t info = 0;
    uint32_t status = channel_->call(code, in, inLength, out, outLength, &info, zeros);
    *bytes = info;
    return fromStatus(status);
}

Status<Error> DeviceFile::controlOverlapped(uint32_t code, const void* in, uint32_t inLength,
                                            void* out, uint32_t outLength, Overlapped* ov) {
    if (!channel_) {
        return Err{Error::kInvalidHandle};
    }
    if (ov == nullptr) {
        return Err{Error::kInvalidParameter};
    }
    if (ov->event_) {
        ov->event_->reset();
    }
    ov->started_ = false;
    uint32_t status = channel_->start(ov, code, in, inLength, out, outLength);
    if (status != ipc::kStatusPending) {
        return fromStatus(status);
    }
    ov->started_ = true;
    if (mode_.overlapped && !(ov->done() && ov->synchronous())) {
        return Err{kIoPending};
    }
    channel_->wait(ov);
    return fromStatus(ov->status());
}

Status<Error> DeviceFile::overlappedResult(Overlapped* ov, uint32_t* bytesTransferred, bool wait) {
    uint32_t ignored = 0;
    uint32_t* bytes = bytesTransferred != nullptr ? bytesTransferred : &ignored;
    *bytes = 0;
    if (ov == nullptr) {
        return Err{Error::kInvalidParameter};
    }
    if (!ov->done()) {
        if (!wait) {
            return Err{kIoIncomplete};
        }
        if (!channel_) {
            return Err{Error::kInvalidHandle};
        }
        channel_->wait(ov);
    }
    *bytes = ov->information();
    return fromStatus(ov->status());
}

bool DeviceFile::waitOverlapped(Overlapped* ov) {
    if (!ov->started_ || ov->done()) {
        return true;  // a request that did not start has nothing to wait for
    }
    return channel_ && channel_->waitInterruptible(ov);
}

void DeviceFile::interruptWaits() {
    if (channel_) {
        channel_->interrupt();
    }
}

Status<Error> DeviceFile::cancel(Overlapped* ov) {
    if (!channel_) {
        return Err{Error::kInvalidHandle};
    }
    if (ov == nullptr) {
        channel_->cancelAll();
        return {};
    }
    if (ov->done() || ov->id() == 0) {
        return Err{kNotFound};
    }
    channel_->cancel(ov);
    return {};
}

Status<Error> DeviceFile::close() {
    if (!channel_) {
        return Err{Error::kInvalidHandle};
    }
    channel_->close();
    channel_.reset();
    return {};
}

}  // namespace vexa::win32::devio
