/*
 * Issues the error-status requests for a device through Library::request. The four output pointers
 * are checked in the fill step, and the block is copied out only on QOR_OK.
 */
#include "dll/error_status.h"

#include <cstring>

#include "driver/vexa_ioctl.h"

namespace vexa::dll {

QorResult getErrorStatus(Library& library, std::int32_t deviceId, std::uint32_t* masterFlags,
                         std::int16_t* count, std::int16_t* slaveIds, std::uint32_t* slaveStatus,
                         std::int32_t refresh) {
    VEXA_ERROR_STATUS_BLOCK block{};
    const QorResult result = library.request(
        deviceId, IOCTL_VEXA_GET_ERROR_STATUS, block, [&](VEXA_ERROR_STATUS_BLOCK& b) {
            if (masterFlags == nullptr || count == nullptr || slaveIds == nullptr ||
                slaveStatus == nullptr) {
                return QorResult{QOR_ERR_BUFFER};
            }
            // Only the low 16 bits of refresh reach the block, so 0x10000 counts as zero.
            b.refresh = static_cast<std::int16_t>(static_cast<std::uint32_t>(refresh) & 0xFFFF);
            return QorResult{QOR_OK};
        });
    if (result != QOR_OK) {
        return result;
    }
    *masterFlags = block.masterFlags;
    *count = block.count;
    // Both arrays are copied in full from the block, so the caller's buffers must hold
    // QOR_MAX_SLAVES entries each, even when count is small.
    std::memcpy(slaveIds, block.slaveId, QOR_MAX_SLAVES * sizeof *slaveIds);
    std::memcpy(slaveStatus, block.status, QOR_MAX_SLAVES * sizeof *slaveStatus);
    return QOR_OK;
}

QorResult resetErrorStatus(Library& library, std::int32_t deviceId) {
    VEXA_RESULT_BLOCK block{};
    return library.request(deviceId, IOCTL_VEXA_RESET_ERROR_STATUS, block);
}

}  // namespace vexa::dll
