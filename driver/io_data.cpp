/*
 * Reads and writes slaves' bit fields in the 256-point images. GeometryOf and clipped place a
 * field as a first word, a first bit and a point count. gather assembles a field from image words,
 * and WriteOutput merges a value into OutputShadow words before writing them. InputImage caches
 * input words, tracking which are held in a bitmask, so Load can fetch them in one step and Field
 * then reads only from the cache.
 */
#include "driver/io_data.h"

#include <algorithm>

#include "driver/register_access.h"

namespace vexa::driver {

namespace {

constexpr int kWordBits = 16;

std::uint64_t lowBits(int n) {
    // Shifting a 64-bit value by 64 is undefined, so a full field gets all ones explicitly. For
    // example, lowBits(3) is 7.
    return n >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << n) - 1;
}

// The field cut at the image end.
FieldGeometry clipped(hw::SlaveId id, int points) {
    FieldGeometry g = GeometryOf(id, points);
    // A slave whose first point is 250 and which has 10 points keeps only 6, the room left before
    // point 256.
    const int room = hw::IMAGE_POINTS - hw::firstPoint(id);
    if (g.points > room) {
        g.points = room;
    }
    return g;
}

// Assembles the field from its words; `word(k)` gives image word firstWord + k.
template <typename WordAt>
std::uint64_t gather(const FieldGeometry& g, WordAt word) {
    std::uint64_t v = 0;
    for (int k = 0; k < g.wordCount(); ++k) {
        const std::uint64_t w = word(g.firstWord + k);
        // With firstBit 12 and 8 points, word 0 shifts right by 12 into bits 0-3 and word 1 shifts
        // left by 4 into bits 4-7. The final mask then drops the rest.
        const int at = k * kWordBits - g.firstBit;  // bit of v where this word's bit 0 goes
        v |= at >= 0 ? w << at : w >> -at;
    }
    return v & lowBits(g.points);
}

std::uint16_t slaveOutputPoints(const HardwareContext& hw, hw::SlaveId id) {
    return hw.outputPoints[hw::slaveSlot(id)];
}

}  // namespace

std::uint16_t InputImage::Word(int w) {
    const std::uint32_t bit = std::uint32_t{1} << w;
    if ((read_ & bit) == 0) {
        words_[w] = ReadWord(hw_, static_cast<hw::BoardAddress>(hw::REG_INPUT_AREA + w));
        read_ |= bit;
    }
    return words_[w];
}

void InputImage::Load(const std::int16_t* ids, int count) {
    std::uint32_t wanted = 0;
    for (int i = 0; i < count; ++i) {
        const auto id = static_cast<hw::SlaveId>(ids[i]);
        const FieldGeometry g = clipped(id, hw_.inputPoints[hw::slaveSlot(id)]);
        for (int k = 0; k < g.wordCount(); ++k) {
            wanted |= std::uint32_t{1} << (g.firstWord + k);
        }
    }
    // Words already cached are left out, so they keep the values the request first saw.
    wanted &= ~read_;
    ReadWords(hw_, hw::REG_INPUT_AREA, wanted, words_);
    read_ |= wanted;
}

std::uint64_t InputImage::Field(hw::SlaveId id) {
    const FieldGeometry g = clipped(id, hw_.inputPoints[hw::slaveSlot(id)]);
    return gather(g, [this](int w) { return Word(w); });
}

std::uint64_t ReadInput(const HardwareContext& hw, hw::SlaveId id) {
    // A fresh image is built on each call, so every ReadInput reads the board again.
    return InputImage(hw).Field(id);
}

std::uint64_t EchoOutput(const HardwareContext& hw, hw::SlaveId id) {
    const FieldGeometry g = clipped(id, slaveOutputPoints(hw, id));
    return gather(g, [&](int w) { return hw.OutputShadow[w]; });
}

void WriteOutput(HardwareContext& hw, hw::SlaveId id, std::uint64_t value) {
    const FieldGeometry g = clipped(id, slaveOutputPoints(hw, id));
    const std::uint64_t v = value & lowBits(g.points);
    for (int k = 0; k < g.wordCount(); ++k) {
        const int w = g.firstWord + k;
        // Field bits inside this word, and the value bits that land on them.
        const int lo = k == 0 ? g.firstBit : 0;
        // With firstBit 12 and 8 points, word 0 gets mask 0xF000 with value bits 0-3 shifted up by
        // 12. Word 1 gets mask 0x000F with value bits 4-7 shifted down by 4.
        const int hiExclusive = std::min(kWordBits, g.firstBit + g.points - k * kWordBits);
        const auto mask = static_cast<std::uint16_t>(lowBits(hiExclusive) & ~lowBits(lo));
        const int at = k * kWordBits - g.firstBit;
        const auto bits = static_cast<std::uint16_t>(at >= 0 ? v >> at : v << -at);
        const auto word = static_cast<std::uint16_t>((hw.OutputShadow[w] & ~mask) | (bits & mask));
        WriteWord(hw, static_cast<hw::BoardAddress>(hw::REG_OUTPUT_AREA + w), word);
    }
}

}  // namespace vexa::driver
