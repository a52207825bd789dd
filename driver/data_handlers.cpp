#include "driver/data_handlers.h"

#include <cstring>

#include "driver/io_data.h"
#include "driver/register_access.h"
#include "driver/result_codes.h"

namespace vexa::driver {

namespace {

// The device-wide state short-circuits the request: it becomes the result and
// nothing else is done. Returns true when the request may go on.
bool deviceUsable(const DeviceRecord& device, std::uint32_t& result) {
    const std::int32_t state = device.deviceState.load(std::memory_order_acquire);
    if (state != kStateOk) {
        result = static_cast<std::uint32_t>(state);
        return false;
    }
    return true;
}

bool presentId(const HardwareContext& hw, std::int16_t raw) {
    const auto id = static_cast<hw::SlaveId>(raw);
    return hw::validSlaveId(id) && hw.infoBlockAddress[hw::slaveSlot(id)] != 0;
}

// Points of the image field an operation works on.
int fieldPoints(const HardwareContext& hw, hw::SlaveId id, std::int16_t operation) {
    const int slot = hw::slaveSlot(id);
    return operation == VEXA_DATA_READ ? hw.inputPoints[slot] : hw.outputPoints[slot];
}

void readImage(DeviceRecord& device, hw::BoardAddress area, VEXA_RAW_DATA_BLOCK& block) {
    std::uint32_t result = QOR_OK;
    if (!deviceUsable(device, result)) {
        block.result = result;
        return;
    }
    kernel::SpinLockGuard guard(device.deviceLock);
    HardwareContext& hw = device.hardware;
    if (hw.initialised == 0) {
        block.result = QOR_ERR_BUFFER;  // no board set up: no image to report
        return;
    }
    std::memset(block.word, 0, sizeof block.word);
    const int words = hw.transmissionPoints / 16;
    for (int i = 0; i < words && i < hw::IMAGE_WORDS; ++i) {
        block.word[i] = ReadWord(hw, static_cast<hw::BoardAddress>(area + i));
    }
    block.result = QOR_OK;
}

}  // namespace

void HandleData(DeviceRecord& device, VEXA_DATA_BLOCK& block) {
    std::uint32_t result = QOR_OK;
    if (!deviceUsable(device, result)) {
        block.result = result;
        return;
    }
    const int count = block.count;
    const std::int16_t operation = block.operation;
    if (count > VEXA_MAX_LIST_ENTRIES) {
        block.result = QOR_ERR_SLAVE_COUNT;
        return;
    }
    kernel::SpinLockGuard guard(device.deviceLock);
    HardwareContext& hw = device.hardware;
    const bool known = operation == VEXA_DATA_READ || operation == VEXA_DATA_WRITE ||
                       operation == VEXA_DATA_ECHO_BACK;
    // Every ID first, before any board access; a context that is not initialised
    // has an empty directory, so every ID is absent.
    for (int i = 0; i < count; ++i) {
        if (!presentId(hw, block.slaveId[i]) ||
            (known && !FieldFitsImage(static_cast<hw::SlaveId>(block.slaveId[i]),
                                      fieldPoints(hw, static_cast<hw::SlaveId>(block.slaveId[i]),
                                                  operation)))) {
            block.result = QOR_ERR_SLAVE_ID;
            return;
        }
    }
    // A multi-slave read takes every image word it needs once, in one step with the
    // interrupt excluded: the values are those per-slave reads would give, from one
    // snapshot. Only the entries before the first one without input points are read,
    // as the loop below stops there.
    InputImage input(hw);
    if (operation == VEXA_DATA_READ) {
        int readable = 0;
        while (readable < count &&
               hw.inputPoints[hw::slaveSlot(static_cast<hw::SlaveId>(block.slaveId[readable]))] !=
                   0) {
            ++readable;
        }
        input.Load(block.slaveId, readable);
    }
    for (int i = 0; i < count && known; ++i) {
        const auto id = static_cast<hw::SlaveId>(block.slaveId[i]);
        if (fieldPoints(hw, id, operation) == 0) {
            result = QOR_ERR_SLAVE_ID;
            break;
        }
        switch (operation) {
            case VEXA_DATA_READ:
                block.value[i] = input.Field(id);
                break;
            case VEXA_DATA_WRITE:
                WriteOutput(hw, id, block.value[i]);
                break;
            default:
                block.value[i] = EchoOutput(hw, id);
                break;
        }
    }
    block.result = result;
}

void HandleReadRawData(DeviceRecord& device, VEXA_RAW_DATA_BLOCK& block) {
    readImage(device, hw::REG_INPUT_AREA, block);
}

void HandleEchoBackRawData(DeviceRecord& device, VEXA_RAW_DATA_BLOCK& block) {
    readImage(device, hw::REG_OUTPUT_AREA, block);
}

}  // namespace vexa::driver
