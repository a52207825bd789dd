#include <gtest/gtest.h>

#include <vector>

#include "platform/kernel/clock.h"
#include "platform/kernel/port_io.h"

namespace vexa::kernel {
namespace {

// Records every access; reads answer base tag + offset.
class RecordingBackend : public PortBackend {
public:
    explicit RecordingBackend(std::uint32_t tag) : tag_(tag) {}
    std::uint16_t in16(std::uint32_t offset) override {
        log.push_back({'r', 16, offset, 0});
        return static_cast<std::uint16_t>(tag_ + offset);
    }
    std::uint32_t in32(std::uint32_t offset) override {
        log.push_back({'r', 32, offset, 0});
        return tag_ + offset;
    }
    void out16(std::uint32_t offset, std::uint16_t v) override {
        log.push_back({'w', 16, offset, v});
    }
    void out32(std::uint32_t offset, std::uint32_t v) override {
        log.push_back({'w', 32, offset, v});
    }

    struct Access {
        char kind;
        int width;
        std::uint32_t offset;
        std::uint32_t value;
        bool operator==(const Access&) const = default;
    };
    std::vector<Access> log;

private:
    std::uint32_t tag_;
};

TEST(PortIoTest, AccessesReachTheOwningBackendAtTheirOffset) {
    RecordingBackend a(0x1000), b(0x2000);
    ASSERT_EQ(mapPortRange(0xE000, 0x20, &a), Status::Success);
    ASSERT_EQ(mapPortRange(0xE020, 0x20, &b), Status::Success);

    EXPECT_EQ(readPort16(0xE004), 0x1004);
    EXPECT_EQ(readPort32(0xE01C), 0x101Cu);  // last dword of a
    EXPECT_EQ(readPort32(0xE020), 0x2000u);  // first dword of b
    writePort16(0xE030, 0xBEEF);
    writePort32(0xE010, 0xCAFEF00D);

    using A = RecordingBackend::Access;
    EXPECT_EQ(a.log,
              (std::vector<A>{{'r', 16, 4, 0}, {'r', 32, 0x1C, 0}, {'w', 32, 0x10, 0xCAFEF00D}}));
    EXPECT_EQ(b.log, (std::vector<A>{{'r', 32, 0, 0}, {'w', 16, 0x10, 0xBEEF}}));

    EXPECT_EQ(unmapPortRange(0xE000), Status::Success);
    EXPECT_EQ(unmapPortRange(0xE020), Status::Success);
    EXPECT_EQ(unmapPortRange(0xE020), Status::ObjectNameNotFound);
}

TEST(PortIoTest, UnmappedAndStraddlingAccessesReadOnesDropWritesAndAreCounted) {
    RecordingBackend a(0);
    ASSERT_EQ(mapPortRange(0xD000, 0x10, &a), Status::Success);
    const std::uint64_t before = unmappedPortAccesses();

    EXPECT_EQ(readPort16(0xD100), 0xFFFF);
    EXPECT_EQ(readPort32(0xD00E), 0xFFFFFFFFu);  // two bytes past the range's end
    EXPECT_EQ(readPort16(0xCFFF), 0xFFFF);       // starts before the range
    writePort32(0xD00D, 1);
    EXPECT_TRUE(a.log.empty());
    EXPECT_EQ(unmappedPortAccesses() - before, 4u);

    EXPECT_EQ(readPort16(0xD00E), 0x000E);  // the last word is inside
    ASSERT_EQ(unmapPortRange(0xD000), Status::Success);
    EXPECT_EQ(readPort16(0xD000), 0xFFFF);
}

TEST(PortIoTest, MappingRejectsOverlapsAndBadRanges) {
    RecordingBackend a(0);
    ASSERT_EQ(mapPortRange(0xC010, 0x10, &a), Status::Success);
    struct Case {
        std::uint32_t base, length;
        PortBackend* backend;
    } cases[] = {
        {0xC000, 0x11, &a},       // runs into the mapped range
        {0xC01F, 0x4, &a},        // starts in its last port
        {0xC010, 0x10, &a},       // the same range again
        {0xC000, 0x0, &a},        // empty
        {0xFFFFFFF0, 0x20, &a},   // past the port space
        {0xC100, 0x10, nullptr},  // no backend
    };
    for (const Case& c : cases) {
        EXPECT_EQ(mapPortRange(c.base, c.length, c.backend), Status::InvalidParameter)
            << std::hex << c.base << "+" << c.length;
    }
    EXPECT_EQ(mapPortRange(0xC000, 0x10, &a), Status::Success);  // adjacent is fine
    EXPECT_EQ(mapPortRange(0xC020, 0x10, &a), Status::Success);
    for (std::uint32_t base : {0xC000u, 0xC010u, 0xC020u}) {
        EXPECT_EQ(unmapPortRange(base), Status::Success);
    }
}

TEST(PortIoTest, BurstRoutesEveryAccessAndKeepsOneInstant) {
    VirtualClock clock(5000);
    setCurrentClock(&clock);
    RecordingBackend a(0x1000), b(0x2000);
    ASSERT_EQ(mapPortRange(0xB000, 0x10, &a), Status::Success);
    ASSERT_EQ(mapPortRange(0xB010, 0x10, &b), Status::Success);
    const std::uint64_t unmappedBefore = unmappedPortAccesses();
    EXPECT_EQ(portBurstTime(), 0);
    EXPECT_EQ(portAccessTime(), 5000);
    {
        const PortBurst burst;
        clock.advance(700);
        // Accesses alternate between the ranges, straddle the end of one and miss
        // both: each goes where it would outside a burst.
        EXPECT_EQ(readPort16(0xB002), 0x1002);
        EXPECT_EQ(readPort16(0xB012), 0x2002);
        writePort32(0xB00C, 7);
        EXPECT_EQ(readPort32(0xB00E), 0xFFFFFFFFu);
        EXPECT_EQ(readPort16(0xB100), 0xFFFF);
        {
            const PortBurst inner;
            EXPECT_EQ(readPort16(0xB01E), 0x200E);
            EXPECT_EQ(portBurstTime(), 5000);
        }
        // Still in the outer burst: one instant, the one it began at.
        EXPECT_EQ(portBurstTime(), 5000);
        EXPECT_EQ(portAccessTime(), 5000);
        EXPECT_EQ(readPort16(0xB000), 0x1000);
    }
    EXPECT_EQ(portBurstTime(), 0);
    EXPECT_EQ(portAccessTime(), 5700);
    using A = RecordingBackend::Access;
    EXPECT_EQ(a.log, (std::vector<A>{{'r', 16, 2, 0}, {'w', 32, 0xC, 7}, {'r', 16, 0, 0}}));
    EXPECT_EQ(b.log, (std::vector<A>{{'r', 16, 2, 0}, {'r', 16, 0xE, 0}}));
    EXPECT_EQ(unmappedPortAccesses() - unmappedBefore, 2u);
    // The burst's hold is gone: the ranges can be unmapped.
    EXPECT_EQ(unmapPortRange(0xB000), Status::Success);
    EXPECT_EQ(unmapPortRange(0xB010), Status::Success);
    setCurrentClock(nullptr);
}

}  // namespace
}  // namespace vexa::kernel
