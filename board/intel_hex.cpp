/*
 * Parses and formats Intel HEX records and keeps the firmware memory that a programming session
 * writes into. parseHexRecord checks the shape, byte count and checksum of a record, and the data
 * length its type allows. FirmwareImage then applies records in order: address records set a base
 * that later data records add to. Bytes never written read as 0xFF. An end record completes the
 * image only once both version bytes have been written, and after that every record is refused.
 */
#include "board/intel_hex.h"

#include "hw/qornet_registers.h"

namespace vexa::board {

namespace {

// Accepts both letter cases; -1 marks a character that is not a hex digit.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

}  // namespace

std::optional<HexRecord> parseHexRecord(std::string_view line) {
    // A record needs at least ':' plus five bytes: count, two address bytes, type and checksum. An
    // odd digit count is refused first, so line[i + 1] below always stays in range.
    if (line.size() < 11 || line[0] != ':' || (line.size() - 1) % 2 != 0) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 1; i < line.size(); i += 2) {
        const int hi = hexDigit(line[i]);
        const int lo = hexDigit(line[i + 1]);
        if (hi < 0 || lo < 0) {
            return std::nullopt;
        }
        bytes.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
    }
    // The count byte must agree with the length: ':03...' needs 3 data bytes, so 8 bytes in all.
    if (bytes.size() != static_cast<std::size_t>(bytes[0]) + 5) {
        return std::nullopt;
    }
    // All bytes, the checksum included, must sum to 0 modulo 256.
    std::uint8_t sum = 0;
    for (std::uint8_t b : bytes) {
        sum = static_cast<std::uint8_t>(sum + b);
    }
    if (sum != 0) {
        return std::nullopt;
    }
    HexRecord r;
    r.address = static_cast<std::uint16_t>(bytes[1] << 8 | bytes[2]);
    r.type = bytes[3];
    r.data.assign(bytes.begin() + 4, bytes.end() - 1);
    const std::size_t n = r.data.size();
    const bool sizeOk =
        r.type == HexRecord::kData || (r.type == HexRecord::kEnd && n == 0) ||
        ((r.type == HexRecord::kSegmentBase || r.type == HexRecord::kLinearBase) && n == 2) ||
        ((r.type == HexRecord::kSegmentStart || r.type == HexRecord::kLinearStart) && n == 4);
    // Types above kLinearStart are refused; data records may have any length.
    if (r.type > HexRecord::kLinearStart || !sizeOk) {
        return std::nullopt;
    }
    return r;
}

std::string formatHexRecord(const HexRecord& record) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::vector<std::uint8_t> bytes = {static_cast<std::uint8_t>(record.data.size()),
                                       static_cast<std::uint8_t>(record.address >> 8),
                                       static_cast<std::uint8_t>(record.address & 0xFF),
                                       record.type};
    bytes.insert(bytes.end(), record.data.begin(), record.data.end());
    std::uint8_t sum = 0;
    for (std::uint8_t b : bytes) {
        sum = static_cast<std::uint8_t>(sum + b);
    }
    // The checksum is the two's complement of the byte sum: a sum of 0x13 gives 0xED.
    bytes.push_back(static_cast<std::uint8_t>(-sum));
    std::string out = ":";
    for (std::uint8_t b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 0xF];
    }
    return out;
}

FirmwareImage::FirmwareImage() : bytes_(hw::FIRM_IMAGE_SIZE, 0xFF), written_(hw::FIRM_IMAGE_SIZE) {}

bool FirmwareImage::addressRecord(const HexRecord& r) {
    // The value is big-endian. A segment base of 0x1000 gives 0x10000, and a linear base of 0x0001
    // also gives 0x10000. Start records are accepted and otherwise ignored.
    const std::uint32_t value = static_cast<std::uint32_t>(r.data[0] << 8 | r.data[1]);
    if (r.type == HexRecord::kSegmentBase) {
        base_ = value << 4;
        return true;
    }
    if (r.type == HexRecord::kLinearBase) {
        base_ = value << 16;
        return true;
    }
    return r.type == HexRecord::kSegmentStart || r.type == HexRecord::kLinearStart;
}

std::uint16_t FirmwareImage::program(const HexRecord& r, bool writeFails) {
    // Once the image is complete, every record is refused.
    if (complete_) {
        return hw::FIRM_RESULT_REJECTED;  // nothing may follow the end record
    }
    if (r.type == HexRecord::kEnd) {
        const auto v = hw::FIRM_VERSION_OFFSET;
        if (!written_[v] || !written_[v + 1]) {
            return hw::FIRM_RESULT_REJECTED;  // an image without its version word
        }
        complete_ = true;
        return hw::FIRM_RESULT_IMAGE_COMPLETE;
    }
    if (r.type != HexRecord::kData) {
        return addressRecord(r) ? hw::FIRM_RESULT_ACCEPTED : hw::FIRM_RESULT_REJECTED;
    }
    const std::uint32_t start = base_ + r.address;
    // A failing or out-of-range record writes nothing.
    if (writeFails || start + r.data.size() > bytes_.size()) {
        return hw::FIRM_RESULT_WRITE_FAILED;
    }
    for (std::size_t i = 0; i < r.data.size(); ++i) {
        bytes_[start + i] = r.data[i];
        written_[start + i] = true;
    }
    return hw::FIRM_RESULT_ACCEPTED;
}

// Only reads. writeFails does not apply here, and a differing byte or a range past the end answers
// WRITE_FAILED.
std::uint16_t FirmwareImage::verify(const HexRecord& r) {
    if (r.type == HexRecord::kEnd) {
        return complete_ ? hw::FIRM_RESULT_ACCEPTED : hw::FIRM_RESULT_REJECTED;
    }
    if (r.type != HexRecord::kData) {
        return addressRecord(r) ? hw::FIRM_RESULT_ACCEPTED : hw::FIRM_RESULT_REJECTED;
    }
    const std::uint32_t start = base_ + r.address;
    if (start + r.data.size() > bytes_.size()) {
        return hw::FIRM_RESULT_WRITE_FAILED;
    }
    for (std::size_t i = 0; i < r.data.size(); ++i) {
        if (bytes_[start + i] != r.data[i]) {
            return hw::FIRM_RESULT_WRITE_FAILED;
        }
    }
    return hw::FIRM_RESULT_ACCEPTED;
}

std::uint16_t FirmwareImage::version() const {
    const auto v = hw::FIRM_VERSION_OFFSET;
    // Little-endian: bytes 0x34 and 0x12 give 0x1234.
    return static_cast<std::uint16_t>(bytes_[v] | bytes_[v + 1] << 8);
}

}  // namespace vexa::board
