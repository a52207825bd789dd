/*
 * Maps each device-control call onto one driver request: a zeroed block of the request's type is
 * filled by a lambda passed to Library::request, and the getters copy fields out of that same
 * block afterwards. Caller values are narrowed to the block's 16-bit fields by low16, and null
 * output pointers are rejected inside the fill step, so nothing is ever written through them.
 */
#include "dll/device_control.h"

#include <cstring>

#include "driver/vexa_ioctl.h"

namespace vexa::dll {
namespace {

// Keeps the bit pattern of the low 16 bits, so 65537 (0x10001) becomes 1 and 40000 becomes -25536.
constexpr std::int16_t low16(std::int32_t value) {
    return static_cast<std::int16_t>(static_cast<std::uint32_t>(value) & 0xFFFF);
}

// A request whose block carries nothing but its result.
QorResult resultOnly(Library& library, std::int32_t deviceId, std::uint32_t code) {
    VEXA_RESULT_BLOCK block{};
    return library.request(deviceId, code, block);
}

}  // namespace

QorResult resetDevice(Library& library, std::int32_t deviceId) {
    VEXA_PROCESS_BLOCK block{};
    // The block carries the caller's process id, which the library supplies at the time of the
    // call.
    return library.request(deviceId, IOCTL_VEXA_RESET_DEVICE, block, [&](VEXA_PROCESS_BLOCK& b) {
        b.processId = library.processId();
        return QorResult{QOR_OK};
    });
}

QorResult cpuReset(Library& library, std::int32_t deviceId) {
    return resultOnly(library, deviceId, IOCTL_VEXA_CPU_RESET);
}

QorResult wdtEnable(Library& library, std::int32_t deviceId, std::int32_t enable,
                    std::int32_t time) {
    VEXA_WDT_BLOCK block{};
    return library.request(deviceId, IOCTL_VEXA_WDT_ENABLE, block, [&](VEXA_WDT_BLOCK& b) {
        b.enable = low16(enable);
        b.time = low16(time);
        return QorResult{QOR_OK};
    });
}

QorResult setInitMode(Library& library, std::int32_t deviceId, const InitModeArgs& settings) {
    VEXA_INIT_MODE_BLOCK block{};
    return library.request(deviceId, IOCTL_VEXA_SET_INIT_MODE, block, [&](VEXA_INIT_MODE_BLOCK& b) {
        b.points = low16(settings.points);
        b.startupMode = low16(settings.startupMode);
        b.checkMode = low16(settings.checkMode);
        b.recoveryMode = low16(settings.recoveryMode);
        b.wdtOutput = low16(settings.wdtOutput);
        return QorResult{QOR_OK};
    });
}

QorResult getInitMode(Library& library, std::int32_t deviceId, std::int16_t* points,
                      std::int16_t* startupMode, std::int16_t* checkMode,
                      std::int16_t* recoveryMode, std::int16_t* wdtOutput) {
    VEXA_INIT_MODE_BLOCK block{};
    const QorResult result =
        library.request(deviceId, IOCTL_VEXA_GET_INIT_MODE, block, [&](VEXA_INIT_MODE_BLOCK&) {
            // All five outputs are checked before the request is sent, so passing only some of the
            // pointers yields QOR_ERR_BUFFER and writes none of them.
            const bool complete = points != nullptr && startupMode != nullptr &&
                                  checkMode != nullptr && recoveryMode != nullptr &&
                                  wdtOutput != nullptr;
            return complete ? QorResult{QOR_OK} : QorResult{QOR_ERR_BUFFER};
        });
    // The fields are copied only on success, so after any failure the caller's variables keep
    // their prior values.
    if (result == QOR_OK) {
        *points = block.points;
        *startupMode = block.startupMode;
        *checkMode = block.checkMode;
        *recoveryMode = block.recoveryMode;
        *wdtOutput = block.wdtOutput;
    }
    return result;
}

QorResult setFirmUpdateMode(Library& library, std::int32_t deviceId) {
    return resultOnly(library, deviceId, IOCTL_VEXA_SET_FIRM_UPDATE_MODE);
}

QorResult firmWrite(Library& library, std::int32_t deviceId, std::int32_t mode, const char* line) {
    VEXA_FIRM_DATA_BLOCK block{};
    return library.request(deviceId, IOCTL_VEXA_FIRM_WRITE, block, [&](VEXA_FIRM_DATA_BLOCK& b) {
        if (line == nullptr) {
            return QorResult{QOR_ERR_BUFFER};
        }
        // The length is bounded by the block's line size: a NUL-terminated line of 43 characters
        // gives 43, and a buffer with no NUL in its first VEXA_FIRM_LINE_BYTES bytes gives that
        // full size.
        const std::size_t length = strnlen(line, VEXA_FIRM_LINE_BYTES);
        b.mode = low16(mode);
        b.length = static_cast<std::int16_t>(length);
        // Only the characters are copied, without the NUL; the rest of the text stays zero from
        // the block's value initialisation.
        std::memcpy(b.text, line, length);
        return QorResult{QOR_OK};
    });
}

QorResult getFirmVersion(Library& library, std::int32_t deviceId, std::uint16_t* version) {
    VEXA_FIRM_VERSION_BLOCK block{};
    const QorResult result = library.request(
        deviceId, IOCTL_VEXA_GET_FIRM_VERSION, block, [&](VEXA_FIRM_VERSION_BLOCK&) {
            return version != nullptr ? QorResult{QOR_OK} : QorResult{QOR_ERR_BUFFER};
        });
    if (result == QOR_OK) {
        *version = block.version;
    }
    return result;
}

}  // namespace vexa::dll
