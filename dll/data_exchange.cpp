/*
 * Implements the data exchange exports. Every export goes through either slaveRequest or rawImage.
 * Each of these makes a zeroed block and hands Library::request a lambda that checks the arguments
 * and fills the block. Only when the result is QOR_OK does it copy the block's values into the
 * caller's buffer.
 */
#include "dll/data_exchange.h"

#include <cstring>

#include "driver/vexa_ioctl.h"

namespace vexa::dll {
namespace {

// Keeps the low 16 bits as signed. For example, 0x00010002 becomes 2 and 0x0000FFFF becomes -1.
constexpr std::int16_t low16(std::int32_t value) {
    return static_cast<std::int16_t>(static_cast<std::uint32_t>(value) & 0xFFFF);
}

// One IOCTL_VEXA_DATA request for the first `countArgument` (low 16 bits, signed)
// entries of `slaveIds`: `in` (write) supplies their values, `out` (read, echo back)
// receives them on success. The block starts zeroed, so entries from the count upward
// go out as zero rather than as stack contents.
QorResult slaveRequest(Library& library, std::int32_t deviceId, std::int16_t operation,
                       std::int32_t countArgument, const std::int16_t* slaveIds,
                       const std::uint64_t* in, std::uint64_t* out) {
    // The count is truncated before it is checked. An argument of 65537 therefore becomes 1 and
    // passes, while 65535 becomes -1 and is refused.
    const std::int16_t count = low16(countArgument);
    VEXA_DATA_BLOCK block{};
    const QorResult result =
        library.request(deviceId, IOCTL_VEXA_DATA, block, [&](VEXA_DATA_BLOCK& b) {
            // The null check comes before the count check, so a null array with a count of 0 gives
            // QOR_ERR_BUFFER, not QOR_ERR_SLAVE_COUNT. A single-slave read or write with a null
            // value ends here too, because its other pointer is always null.
            if (slaveIds == nullptr || (in == nullptr && out == nullptr)) {
                return QorResult{QOR_ERR_BUFFER};
            }
            // The 1..127 range bounds both memcpy calls below to at most 127 IDs and 127 values.
            if (count < 1 || count > kMaxMultiSlaves) {
                return QorResult{QOR_ERR_SLAVE_COUNT};
            }
            b.operation = operation;
            b.count = count;
            const auto entries = static_cast<std::size_t>(count);
            std::memcpy(b.slaveId, slaveIds, entries * sizeof(std::int16_t));
            // Only a write supplies values. For a read or an echo back, the values in the request
            // stay zero.
            if (in != nullptr) {
                std::memcpy(b.value, in, entries * sizeof(std::uint64_t));
            }
            return QorResult{QOR_OK};
        });
    // The count of entries copied out is the truncated count, never the caller's raw argument.
    if (result == QOR_OK && out != nullptr) {
        std::memcpy(out, block.value, static_cast<std::size_t>(count) * sizeof(std::uint64_t));
    }
    return result;
}

// Single slave: a list of one, the low 16 bits of the ID parameter.
QorResult singleSlave(Library& library, std::int32_t deviceId, std::int16_t operation,
                      std::int32_t slaveId, const std::uint64_t* in, std::uint64_t* out) {
    // Both the truncation and the one-entry list happen here, so the single-slave functions never
    // hit the count check.
    const std::int16_t id = low16(slaveId);
    return slaveRequest(library, deviceId, operation, 1, &id, in, out);
}

QorResult rawImage(Library& library, std::int32_t deviceId, std::uint32_t code,
                   std::uint16_t* words) {
    VEXA_RAW_DATA_BLOCK block{};
    // The lambda only checks the pointer, since a raw image request has no fields to fill.
    const QorResult result = library.request(deviceId, code, block, [&](VEXA_RAW_DATA_BLOCK&) {
        return words == nullptr ? QorResult{QOR_ERR_BUFFER} : QorResult{QOR_OK};
    });
    if (result == QOR_OK) {
        // This copies all of block.word, so `words` must have room for the whole array.
        std::memcpy(words, block.word, sizeof block.word);
    }
    return result;
}

}  // namespace

QorResult readData(Library& library, std::int32_t deviceId, std::int32_t slaveId,
                   std::uint64_t* value) {
    return singleSlave(library, deviceId, VEXA_DATA_READ, slaveId, nullptr, value);
}

QorResult writeData(Library& library, std::int32_t deviceId, std::int32_t slaveId,
                    const std::uint64_t* value) {
    return singleSlave(library, deviceId, VEXA_DATA_WRITE, slaveId, value, nullptr);
}

QorResult echoBackData(Library& library, std::int32_t deviceId, std::int32_t slaveId,
                       std::uint64_t* value) {
    return singleSlave(library, deviceId, VEXA_DATA_ECHO_BACK, slaveId, nullptr, value);
}

QorResult readMultiData(Library& library, std::int32_t deviceId, std::int32_t count,
                        const std::int16_t* slaveIds, std::uint64_t* values) {
    return slaveRequest(library, deviceId, VEXA_DATA_READ, count, slaveIds, nullptr, values);
}

QorResult writeMultiData(Library& library, std::int32_t deviceId, std::int32_t count,
                         const std::int16_t* slaveIds, const std::uint64_t* values) {
    return slaveRequest(library, deviceId, VEXA_DATA_WRITE, count, slaveIds, values, nullptr);
}

QorResult echoBackMultiData(Library& library, std::int32_t deviceId, std::int32_t count,
                            const std::int16_t* slaveIds, std::uint64_t* values) {
    return slaveRequest(library, deviceId, VEXA_DATA_ECHO_BACK, count, slaveIds, nullptr, values);
}

QorResult readRawData(Library& library, std::int32_t deviceId, std::uint16_t* words) {
    return rawImage(library, deviceId, IOCTL_VEXA_READ_RAW_DATA, words);
}

QorResult echoBackRawData(Library& library, std::int32_t deviceId, std::uint16_t* words) {
    return rawImage(library, deviceId, IOCTL_VEXA_ECHO_BACK_RAW_DATA, words);
}

}  // namespace vexa::dll
