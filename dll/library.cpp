#include "dll/library.h"

#include <cstring>
#include <string>

#include "dll/result_text.h"
#include "dll/version_check.h"
#include "driver/vexa_ioctl.h"

namespace vexa::dll {

// Holds the system mutex for one scope.
class Library::Locked {
public:
    explicit Locked(SystemMutex& mutex) : mutex_(mutex) { mutex_.lock(); }
    ~Locked() { mutex_.unlock(); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

private:
    SystemMutex& mutex_;
};

namespace {

// UTF-16 units up to the first zero (or `count`) as UTF-8; unpaired surrogates become U+FFFD.
std::string utf16ToUtf8(const std::uint16_t* units, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count && units[i] != 0; ++i) {
        std::uint32_t c = units[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < count && units[i + 1] >= 0xDC00 &&
            units[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

// Copies `text` into a caller buffer of `size` bytes, cut to fit, NUL-terminated.
void copyOut(const std::string& text, char* buffer, std::size_t size) {
    const std::size_t length = std::min(text.size(), size - 1);
    std::memcpy(buffer, text.data(), length);
    buffer[length] = '\0';
}

}  // namespace

Library::Library(const Services& services, std::unique_ptr<SystemMutex> mutex,
                 std::uint32_t processId)
    : services_(services), mutex_(std::move(mutex)), processId_(processId) {}

void Library::loadTableIfNeeded() {
    if (tableLoaded_ == 0) {
        scanDeviceClass(table_, *services_.registry, *services_.devices);
    }
}

DeviceSlot* Library::openSlot(std::int32_t deviceId) {
    const int index = findSlotById(table_, deviceId);
    if (index == kNoSlot) {
        return nullptr;
    }
    DeviceSlot& slot = table_.slots[static_cast<std::size_t>(index)];
    return slot.open() ? &slot : nullptr;
}

QorResult Library::init(const char* deviceName, std::int16_t* deviceId) {
    if (deviceName == nullptr) {
        return QOR_ERR_DEVICE_NAME;
    }
    if (deviceId == nullptr) {
        return QOR_ERR_BUFFER;
    }
    Locked locked(*mutex_);
    loadTableIfNeeded();
    return initLocked(deviceName, deviceId);
}

// init after the table load; the system mutex is held.
QorResult Library::initLocked(const char* deviceName, std::int16_t* deviceId) {
    const int index = findSlotByName(table_, deviceName);
    if (index == kNoSlot) {
        *deviceId = -1;
        return QOR_ERR_DEVICE_NAME;
    }
    DeviceSlot& slot = table_.slots[static_cast<std::size_t>(index)];
    if (slot.open()) {
        ++slot.refCount;
        *deviceId = static_cast<std::int16_t>(slot.deviceId);
        return QOR_OK;
    }
    if (const QorResult versions = checkFileVersions(*services_.files, "vexa", 3);
        versions != QOR_OK) {
        return versions;
    }
    // An empty name matches the first free slot, which names no board; whatever link
    // an earlier, longer table left in that slot is not opened.
    if (slot.deviceName[0] == '\0') {
        return QOR_ERR_CREATE_FILE;
    }
    toWin32Path(slot.symbolicName, slot.symbolicName, sizeof slot.symbolicName);
    const Handle handle = services_.devices->openDevice(slot.symbolicName);
    if (handle == kNoHandle) {
        return QOR_ERR_CREATE_FILE;
    }
    VEXA_PROCESS_BLOCK block{};
    block.processId = processId_;
    block.result = 0;
    if (!services_.devices->control(handle, IOCTL_VEXA_INIT, &block, sizeof block)) {
        services_.devices->closeDevice(handle);
        return QOR_ERR_DRIVER_CALL;
    }
    if (block.result != QOR_OK) {
        services_.devices->closeDevice(handle);
        return block.result;
    }
    slot.handle = handle;
    {
        std::lock_guard<std::mutex> notifyGuard(notifyLock_);
        slot.notifyThread = kNoHandle;
        slot.notify.reset();
    }
    slot.notifyWindow = nullptr;
    {
        // The error-status callback stays as an earlier open of the slot left it.
        std::lock_guard<std::mutex> callbackGuard(slot.callbackLock);
        slot.inputChangeProc = nullptr;
        slot.inputChangeUser = nullptr;
    }
    ++slot.refCount;
    *deviceId = static_cast<std::int16_t>(slot.deviceId);
    tableLoaded_ = 1;
    return QOR_OK;
}

QorResult Library::exit(std::int32_t deviceId) {
    Locked locked(*mutex_);
    const int index = findSlotById(table_, deviceId);
    if (index == kNoSlot) {
        return QOR_ERR_ID;
    }
    DeviceSlot& slot = table_.slots[static_cast<std::size_t>(index)];
    if (!slot.open()) {
        return QOR_ERR_ID;
    }
    if (slot.refCount > 1) {
        --slot.refCount;
        return QOR_OK;
    }
    const QorResult result = exitSlot(slot);
    reapLeftThreads(StopWait::kBounded);
    return result;
}

// Last reference of an open slot; the system mutex is held. A notification thread
// that is still running when exit goes on keeps the driver handle: it closes it as
// it ends.
QorResult Library::exitSlot(DeviceSlot& slot) {
    const std::shared_ptr<NotifyState> running = stopNotifyThread(slot);
    const Handle handle = slot.handle;
    auto close = [&] {
        Handle expected = 0;
        if (running && running->handOver.compare_exchange_strong(expected, handle)) {
            return true;  // the thread closes it
        }
        return services_.devices->closeDevice(handle);
    };
    VEXA_PROCESS_BLOCK block{};
    block.processId = processId_;
    block.result = 0;
    QorResult result;
    if (!services_.devices->control(handle, IOCTL_VEXA_EXIT, &block, sizeof block)) {
        close();
        result = QOR_ERR_DRIVER_CALL;
    } else {
        result = block.result;
        const bool closed = close();
        if (result == QOR_OK && !closed) {
            result = QOR_ERR_CLOSE_FILE;
        }
    }
    slot.handle = kNoHandle;
    slot.refCount = 0;
    return result;
}

bool Library::detach(Detach how) {
    {
        Locked locked(*mutex_);
        for (DeviceSlot& slot : table_.slots) {
            if (slot.open()) {
                slot.refCount = 1;
                exitSlot(slot);
            }
        }
    }
    // Threads still inside a callback are waited for without the mutex: such a
    // callback may be calling QorExit itself.
    return reapLeftThreads(how == Detach::kUnload ? StopWait::kUntilEnded : StopWait::kBounded);
}

QorResult Library::queryDeviceName(std::int32_t index, char* deviceName, char* modelName) {
    if (deviceName == nullptr || modelName == nullptr) {
        return QOR_ERR_BUFFER;
    }
    // The slot is chosen, its name copied and the board opened under the mutex, so
    // that no scan of another thread rewrites the names meanwhile, and the open uses
    // the table this call loaded: one scan, one presence probe per board.
    std::int16_t id = -1;
    QorResult opened;
    {
        Locked locked(*mutex_);
        loadTableIfNeeded();
        const auto wanted = static_cast<std::int16_t>(static_cast<std::uint32_t>(index) & 0xFFFF);
        const DeviceSlot* chosen = nullptr;
        std::int32_t position = 0;
        for (const DeviceSlot& slot : table_.slots) {
            if (slot.deviceName[0] == '\0') {
                continue;
            }
            if (position == wanted) {
                chosen = &slot;
                break;
            }
            ++position;
        }
        if (chosen == nullptr) {
            return QOR_ERR_NO_MORE_DEVICE;
        }
        std::memcpy(deviceName, chosen->deviceName, sizeof chosen->deviceName);
        opened = initLocked(deviceName, &id);
    }
    if (opened == QOR_ERR_IN_USE || opened == QOR_ERR_VERSION_MISMATCH) {
        return opened;
    }
    if (opened != QOR_OK) {
        return QOR_ERR_NO_MORE_DEVICE;
    }
    VEXA_DEVICE_NAME_BLOCK block{};
    const QorResult queried = request(id, IOCTL_VEXA_QUERY_DEVICE_NAME, block);
    if (queried == QOR_ERR_DRIVER_CALL) {
        exit(id);
        return QOR_ERR_DRIVER_CALL;
    }
    if (queried != QOR_OK) {
        exit(id);
        return QOR_ERR_NO_MORE_DEVICE;
    }
    const std::string model =
        services_.text->toNarrow(utf16ToUtf8(block.modelName, VEXA_MODEL_NAME_UNITS));
    copyOut(model, modelName, QOR_DEVICE_NAME_SIZE);
    exit(id);
    return QOR_OK;
}

QorResult errorString(TextServices& textServices, std::int32_t code, char* text) {
    if (text == nullptr) {
        return QOR_ERR_BUFFER;
    }
    const std::string_view utf8 =
        resultText(static_cast<std::uint32_t>(code), textServices.threadLanguage());
    copyOut(textServices.toNarrow(utf8), text, QOR_ERROR_TEXT_SIZE);
    return QOR_OK;
}

}  // namespace vexa::dll
