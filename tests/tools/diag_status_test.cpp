// The monitor tool's status decoding and model table: the texts come from the data
// file in table order, and the tables agree with the board's status bits.
#include <gtest/gtest.h>

#include "VexaDiag/param_value.h"
#include "VexaDiag/status_text.h"
#include "hw/qornet_registers.h"

namespace vexa::diag {
namespace {

// Unit-tests the monitor tool's text helpers directly, in English and Japanese: masterErrorText
// and slaveErrorLines turn status bits into texts in table order and skip bits not in their
// tables, extendedStatus prints a status as hex, ioTypeText reads the kind from one net info word,
// lookupModelText searches ModelTable up to its end row, and parseParamValue accepts only values
// that fit 16 bits. The table tests tie the MasterErrorText and SlaveErrorText masks to the hw
// register constants, so a change on either side fails here.
TEST(DiagStatus, MasterErrorTextJoinsTheKnownBitsInTableOrder) {
    struct Case {
        std::uint32_t flags;
        bool japanese;
        const char* text;
    };
    // 0x100 is not in the table and yields nothing; 0x10000004 yields two texts in table order,
    // not in bit order.
    const Case cases[] = {
        {0x00000003, false, "Unit not ready, Transmission power low, "},
        {0x00000100, false, ""},
        {0, false, ""},
        {0x10000004, false, "DP-DN short circuit, Watchdog timeout for QORNET CPU, "},
        {0x10000007, true,
         "ユニット NOT READY, 伝送電源低下異常, DP-DN短絡異常, WDTタイムアウト(QORNET側), "},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(masterErrorText(c.flags, c.japanese), c.text) << std::hex << c.flags;
    }
    // Longer than the original's 50-character buffer, shown whole.
    EXPECT_EQ(masterErrorText(0x10000002, false).size(), 57u);
}

TEST(DiagStatus, SlaveErrorLinesFollowTheTableAndUnknownBitsOnlyShowInTheExtendedStatus) {
    // 0x220001 yields three lines, while extendedStatus keeps every bit in hex, unknown ones
    // included.
    EXPECT_EQ(slaveErrorLines(0x220001, false),
              (std::vector<std::string>{"Slave unit hardware error", "w sensing level",
                                        "I/O power low voltage"}));
    EXPECT_EQ(extendedStatus(0x220001), "220001");
    // Bits that are all outside the table yield no lines at all.
    EXPECT_EQ(slaveErrorLines(0x00100004, false), std::vector<std::string>{});
    EXPECT_EQ(extendedStatus(0), "0");
    EXPECT_EQ(slaveErrorLines(0x18, true),
              (std::vector<std::string>{"パラメータアクセス異常", "ID重複異常"}));
}

TEST(DiagStatus, TablesAgreeWithTheBoardsStatusBits) {
    const std::uint32_t slaveBits[] = {hw::SS_HARDWARE_ERROR,    hw::SS_DPDN_DISCONNECTION,
                                       hw::SS_PARAM_ACCESS,      hw::SS_ID_DUPLICATED,
                                       hw::SS_ID_UNALLOCATED,    hw::SS_LOW_VOLTAGE,
                                       hw::SS_LOW_SENSING_LEVEL, hw::SS_IO_DISCONNECTION,
                                       hw::SS_IO_SHORT_CIRCUIT,  hw::SS_IO_POWER_LOW};
    // Equal sizes ensure no table row is left without a register constant, and the loop then
    // checks each mask in order.
    ASSERT_EQ(SlaveErrorText.size(), std::size(slaveBits));
    for (std::size_t i = 0; i < std::size(slaveBits); ++i) {
        EXPECT_EQ(SlaveErrorText[i].mask, slaveBits[i]) << i;
    }
    const std::uint32_t masterBits[] = {hw::MF_NOT_READY, hw::MF_TRANSMISSION_POWER_LOW,
                                        hw::MF_DPDN_SHORT, hw::MF_CPU_EVENT};
    ASSERT_EQ(MasterErrorText.size(), std::size(masterBits));
    for (std::size_t i = 0; i < std::size(masterBits); ++i) {
        EXPECT_EQ(MasterErrorText[i].mask, masterBits[i]) << i;
    }
}

TEST(DiagStatus, IoTypeFromBitsSixAndSeven) {
    struct Case {
        std::uint16_t kindSize;
        bool japanese;
        const char* text;
    };
    // 0x00C3 has both bits 6 and 7 set and yields an empty text.
    const Case cases[] = {
        {hw::kindSizeWord(hw::KIND_INPUT, 4), false, "In"},
        {hw::kindSizeWord(hw::KIND_OUTPUT, 16), false, "Out"},
        {hw::kindSizeWord(hw::KIND_MIXED, 8), true, "混合"},
        {0x00C3, false, ""},
    };
    for (const Case& c : cases) {
        // Zero-initialised so only the kind and size word carries data.
        std::uint16_t info[kNetInfoWords] = {};
        info[kNetInfoKindSize] = c.kindSize;
        EXPECT_EQ(ioTypeText(info, c.japanese), c.text) << std::hex << c.kindSize;
    }
}

TEST(DiagStatus, ModelTableHasItsRowsAndEndRowAndTheLookupStopsThere) {
    EXPECT_EQ(ModelTable[0].code, 0x0100);
    EXPECT_EQ(ModelTable[kModelRows - 1].code, 0xA626);
    // Row kModelRows is the end row, code 0xFFFF with text End; the loop requires strictly
    // ascending codes and at most 19 UTF-16 units of text per row.
    EXPECT_EQ(ModelTable[kModelRows].code, 0xFFFF);
    EXPECT_EQ(std::u16string(ModelTable[kModelRows].text), u"End");
    for (int i = 1; i < kModelRows; ++i) {
        EXPECT_LT(ModelTable[i - 1].code, ModelTable[i].code) << i;
        EXPECT_LE(std::u16string(ModelTable[i].text).size(), 19u) << i;
    }
    EXPECT_EQ(lookupModelText(0x0100), "VXQ-DI04-A0");
    EXPECT_EQ(lookupModelText(0xA626), "VXQ-CM04-C6");
    // Looking up 0xFFFF gives "-", so the end row is never returned as a match; an absent code
    // gives "-" as well.
    EXPECT_EQ(lookupModelText(0xFFFF), "-");
    EXPECT_EQ(lookupModelText(0x0001), "-");
}

TEST(DiagStatus, ParameterValuesOutsideSixteenBitsAreRefused) {
    struct Case {
        const char* text;
        bool accepted;
        std::uint16_t value;
    };
    // Leading spaces and a plus sign are skipped and parsing stops at the first non-digit, so "
    // +7x" gives 7 and "abc" is accepted as 0; negatives and values above 65535, including
    // overflowing ones, are refused.
    const Case cases[] = {
        {"123", true, 123},
        {"  +7x", true, 7},
        {"abc", true, 0},
        {"65535", true, 65535},
        {"65536", false, 0},
        {"-1", false, 0},
        {"99999999999999999999", false, 0},
    };
    for (const Case& c : cases) {
        std::uint16_t value = 0;
        EXPECT_EQ(parseParamValue(c.text, value), c.accepted) << c.text;
        // value is checked only when the text is accepted.
        if (c.accepted) {
            EXPECT_EQ(value, c.value) << c.text;
        }
    }
}

}  // namespace
}  // namespace vexa::diag
