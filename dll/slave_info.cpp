/*
 * Turns each slave-information call into one driver request on a zeroed block. A fill callback
 * checks the caller's output pointers and stores the 16-bit inputs, Library::request carries the
 * block, and the block's fields are copied out to the caller only when the result is QOR_OK. The
 * write and ID-change calls have no output and return request's result directly.
 */
#include "dll/slave_info.h"

#include <cstring>

#include "driver/vexa_ioctl.h"

namespace vexa::dll {
namespace {

// Keeps the low 16 bits as a signed value: 70000 (0x11170) becomes 0x1170 = 4464, and -1 stays -1.
constexpr std::int16_t low16(std::int32_t value) {
    return static_cast<std::int16_t>(static_cast<std::uint32_t>(value) & 0xFFFF);
}

// Returning QorResult here gives each fill lambda one deduced return type across its success
// branch and its QorResult{QOR_ERR_BUFFER} branch.
constexpr QorResult ok() {
    return QOR_OK;
}

}  // namespace

QorResult getSlaveInfo(Library& library, std::int32_t deviceId, std::int16_t* count,
                       std::int16_t* slaveIds, std::uint16_t* word27, std::uint16_t* word28,
                       std::uint16_t* inputPoints, std::uint16_t* outputPoints, std::int32_t mode) {
    VEXA_SLAVE_INFO_BLOCK block{};
    const QorResult result =
        library.request(deviceId, IOCTL_VEXA_GET_SLAVE_INFO, block, [&](VEXA_SLAVE_INFO_BLOCK& b) {
            // All six outputs are checked before the mode is set, so a null pointer makes the
            // callback answer QOR_ERR_BUFFER with the block still zeroed.
            if (count == nullptr || slaveIds == nullptr || word27 == nullptr || word28 == nullptr ||
                inputPoints == nullptr || outputPoints == nullptr) {
                return QorResult{QOR_ERR_BUFFER};
            }
            b.mode = low16(mode);
            return ok();
        });
    if (result != QOR_OK) {
        return result;
    }
    *count = block.count;
    // Each memcpy copies the block's whole array rather than `count` entries, so every caller
    // array must be at least as large as the block's.
    std::memcpy(slaveIds, block.slaveId, sizeof block.slaveId);
    std::memcpy(word27, block.word27, sizeof block.word27);
    std::memcpy(word28, block.word28, sizeof block.word28);
    std::memcpy(inputPoints, block.inputPoints, sizeof block.inputPoints);
    std::memcpy(outputPoints, block.outputPoints, sizeof block.outputPoints);
    return QOR_OK;
}

QorResult getSlaveNetInfo(Library& library, std::int32_t deviceId, std::int32_t slaveId,
                          std::uint16_t* info) {
    VEXA_NET_INFO_BLOCK block{};
    const QorResult result = library.request(deviceId, IOCTL_VEXA_GET_SLAVE_NET_INFO, block,
                                             [&](VEXA_NET_INFO_BLOCK& b) {
                                                 if (info == nullptr) {
                                                     return QorResult{QOR_ERR_BUFFER};
                                                 }
                                                 // Only info needs checking here; slaveId is cut to
                                                 // 16 bits, so 65537 becomes 1.
                                                 b.slaveId = low16(slaveId);
                                                 return ok();
                                             });
    if (result == QOR_OK) {
        std::memcpy(info, block.word, sizeof block.word);
    }
    return result;
}

QorResult readSlaveParam(Library& library, std::int32_t deviceId, std::int32_t slaveId,
                         std::int32_t number, std::int16_t* value) {
    VEXA_SLAVE_PARAM_BLOCK block{};
    const QorResult result = library.request(deviceId, IOCTL_VEXA_READ_SLAVE_PARAM, block,
                                             [&](VEXA_SLAVE_PARAM_BLOCK& b) {
                                                 if (value == nullptr) {
                                                     return QorResult{QOR_ERR_BUFFER};
                                                 }
                                                 b.slaveId = low16(slaveId);
                                                 b.number = low16(number);
                                                 return ok();
                                             });
    // value is written only on success, so after a failure the caller's variable keeps what it
    // held.
    if (result == QOR_OK) {
        *value = block.value;
    }
    return result;
}

QorResult writeSlaveParam(Library& library, std::int32_t deviceId, std::int32_t slaveId,
                          std::int32_t number, std::int32_t value) {
    VEXA_SLAVE_PARAM_BLOCK block{};
    // There is no pointer to check, so the callback always answers OK; a value outside the int16
    // range wraps, so 40000 becomes -25536.
    return library.request(deviceId, IOCTL_VEXA_WRITE_SLAVE_PARAM, block,
                           [&](VEXA_SLAVE_PARAM_BLOCK& b) {
                               b.slaveId = low16(slaveId);
                               b.number = low16(number);
                               b.value = low16(value);
                               return ok();
                           });
}

QorResult remoteIdChange(Library& library, std::int32_t deviceId, std::int32_t currentId,
                         std::int32_t newId) {
    VEXA_ID_CHANGE_BLOCK block{};
    return library.request(deviceId, IOCTL_VEXA_REMOTE_ID_CHANGE, block,
                           [&](VEXA_ID_CHANGE_BLOCK& b) {
                               b.currentId = low16(currentId);
                               b.newId = low16(newId);
                               return ok();
                           });
}

}  // namespace vexa::dll
