// Firmware update: update mode stops the bus; each line in the buffer is taken as
// an Intel HEX record, programmed or verified after the line time, and answered in
// REG_FIRM_RESULT.
#include "board/machine.h"

namespace vexa::board {

void Machine::enterFirmwareMode() {
    if (!cpuActive()) {
        return;
    }
    cpu_ = CpuState::FirmwareUpdate;
    command_.reset();
    image_.emplace();
    mem_[hw::REG_FIRM_RESULT] = hw::FIRM_RESULT_BUSY;
    setMasterStatus();
}

void Machine::firmwareCommand(std::uint16_t value) {
    if (value == hw::FIRM_CMD_IDLE) {
        firmwareLine_.reset();
        mem_[hw::REG_FIRM_RESULT] = hw::FIRM_RESULT_BUSY;
        return;
    }
    if ((value != hw::FIRM_CMD_PROGRAM && value != hw::FIRM_CMD_VERIFY) ||
        cpu_ == CpuState::Resetting) {
        return;
    }
    FirmwareLine line;
    line.command = value;
    bool ended = false;
    for (int k = 0; k < hw::FIRM_BUFFER_WORDS && !ended; ++k) {
        const std::uint16_t word = mem_[hw::REG_FIRM_BUFFER + k];
        for (char c : {static_cast<char>(word & 0xFF), static_cast<char>(word >> 8)}) {
            if (c == '\n') {
                ended = true;
                break;
            }
            line.text += c;
        }
    }
    if (!ended) {
        line.text = "(no line end)";
    }
    // The driver turns the line's own line feed into a carriage return and adds
    // CR LF, so a line read with its CR LF arrives with two carriage returns.
    while (!line.text.empty() && line.text.back() == '\r') {
        line.text.pop_back();
    }
    line.doneAt = t_ + options_.timing.firmwareLineNs;
    firmwareLine_ = line;
    mem_[hw::REG_FIRM_RESULT] = hw::FIRM_RESULT_BUSY;
}

void Machine::finishFirmwareLine() {
    const FirmwareLine line = *firmwareLine_;
    firmwareLine_.reset();
    mem_[hw::REG_FIRM_RESULT] = runFirmwareLine(line);
}

std::uint16_t Machine::runFirmwareLine(const FirmwareLine& line) {
    if (cpu_ != CpuState::FirmwareUpdate || !image_) {
        return hw::FIRM_RESULT_REJECTED;
    }
    const auto record = parseHexRecord(line.text);
    if (!record) {
        return hw::FIRM_RESULT_REJECTED;
    }
    return line.command == hw::FIRM_CMD_PROGRAM ? image_->program(*record, firmwareWriteFails_)
                                                : image_->verify(*record);
}

}  // namespace vexa::board
