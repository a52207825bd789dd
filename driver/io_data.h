// The slaves' bit fields in the board's 256-point input and output images.
//
// A slave with ID x occupies the points (x AND 0xFF) ... (x AND 0xFF) + n - 1 of an
// image, n being its input or output point count from the SlaveDirectory; values
// exchanged with callers are 64-bit with bit k = the slave's point k, and bits from
// n upward are 0 in every value returned.
//
// Callers hold the device lock (they pass `device.hardware`) and have checked that
// the context is initialised, that the ID is valid and present, and that the field
// lies inside the image (FieldFitsImage); a field past point 255 is cut at the image
// end rather than touching anything beyond it.
#pragma once

#include <cstdint>

#include "driver/device_record.h"
#include "hw/qornet_registers.h"

namespace vexa::driver {

// Where a field lies: first word, first bit in that word, point count.
struct FieldGeometry {
    int firstWord = 0;
    int firstBit = 0;
    int points = 0;
    // Number of image words the field touches (0 for an empty field).
    int wordCount() const { return points == 0 ? 0 : (firstBit + points + 15) / 16; }
};

inline FieldGeometry GeometryOf(hw::SlaveId id, int points) {
    const int first = hw::firstPoint(id);
    return FieldGeometry{first / 16, first % 16, points};
}
// True when the field of `points` points of slave `id` ends at or before point 255.
inline bool FieldFitsImage(hw::SlaveId id, int points) {
    return hw::firstPoint(id) + points <= hw::IMAGE_POINTS;
}

// The board's input image as one request sees it: each word is read from the
// board the first time a field needs it and kept, so a request that reads many
// slaves reads every image word at most once and all its values come from one
// snapshot (taken within one hold of the device lock).
class InputImage {
public:
    explicit InputImage(const HardwareContext& hw) : hw_(hw) {}
    // Reads every word the input fields of `ids` touch that is not read yet, in one
    // step synchronised with the interrupt (ReadWords), so that Field of any of them
    // touches the board no more. Only IDs whose field Field may read are passed.
    void Load(const std::int16_t* ids, int count);
    // The slave's input points (the field as ReadInput gives it).
    std::uint64_t Field(hw::SlaveId id);

private:
    std::uint16_t Word(int w);
    const HardwareContext& hw_;
    std::uint16_t words_[hw::IMAGE_WORDS] = {};
    std::uint32_t read_ = 0;  // bit w: words_[w] holds the board's word
};

// The slave's input points, read from the board's input image.
std::uint64_t ReadInput(const HardwareContext& hw, hw::SlaveId id);
// Writes the slave's output points to the board's output image. Bits of the touched
// words that lie outside the field (other slaves' outputs) are kept from
// OutputShadow, in the first word as in the last.
void WriteOutput(HardwareContext& hw, hw::SlaveId id, std::uint64_t value);
// The slave's output points as last written by the driver (from OutputShadow).
std::uint64_t EchoOutput(const HardwareContext& hw, hw::SlaveId id);

}  // namespace vexa::driver
