// What the monitor and the report read of the board through the library: the
// error status and the slave list, each as its export returns it. Any thread.
#pragma once

#include <cstdint>

#include "VexaDiag/diag_context.h"

namespace vexa::diag {

inline constexpr int kMaxSlaves = QOR_MAX_SLAVES;

// The error status as QorGetErrorStatus returns it.
struct ErrorStatus {
    std::uint32_t masterFlags = 0;
    std::int16_t count = 0;
    std::int16_t ids[kMaxSlaves] = {};
    std::uint32_t words[kMaxSlaves] = {};
};

inline QorResult readErrorStatus(const DiagContext& ctx, ErrorStatus& status) {
    return ctx.library.QorGetErrorStatus(ctx.deviceId, &status.masterFlags, &status.count,
                                         status.ids, status.words, 0);
}

// The slave list as QorGetSlaveInfo returns it.
struct SlaveInfo {
    std::int16_t count = 0;
    std::int16_t ids[kMaxSlaves] = {};
    std::uint16_t word27[kMaxSlaves] = {};
    std::uint16_t word28[kMaxSlaves] = {};
    std::uint16_t inputs[kMaxSlaves] = {};
    std::uint16_t outputs[kMaxSlaves] = {};
};

inline QorResult readSlaveInfo(const DiagContext& ctx, std::int16_t mode, SlaveInfo& info) {
    return ctx.library.QorGetSlaveInfo(ctx.deviceId, &info.count, info.ids, info.word27,
                                       info.word28, info.inputs, info.outputs, mode);
}

// A count the library returned, as the number of entries to read (0..kMaxSlaves).
inline int clampCount(std::int16_t count) {
    return count < 0 ? 0 : (count > kMaxSlaves ? kMaxSlaves : count);
}

}  // namespace vexa::diag
