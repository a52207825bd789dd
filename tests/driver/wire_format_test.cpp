// The control interface byte for byte: every code, every block size and field offset,
// and the result-code table, against the published tables of the interface.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <string>

#include "driver/vexa_ioctl.h"

namespace {

// One expected row of the published code table; blockBytes is the size the block type carried with
// that code must have.
struct CodeRow {
    const char* name;
    uint32_t code;
    uint32_t function;
    size_t blockBytes;
};

// Name, code, function number and block size as published for the 26 codes.
const CodeRow kCodes[] = {
    {"IOCTL_VEXA_INIT", 0x222000, 0x800, 8},
    {"IOCTL_VEXA_EXIT", 0x222004, 0x801, 8},
    {"IOCTL_VEXA_RESET_DEVICE", 0x222008, 0x802, 8},
    {"IOCTL_VEXA_QUERY_DEVICE_NAME", 0x22200c, 0x803, 104},
    {"IOCTL_VEXA_GET_SLAVE_INFO", 0x222010, 0x804, 1288},
    {"IOCTL_VEXA_DATA", 0x222014, 0x805, 1288},
    {"IOCTL_VEXA_GET_ERROR_STATUS", 0x222018, 0x806, 784},
    {"IOCTL_VEXA_RESET_ERROR_STATUS", 0x22201c, 0x807, 4},
    {"IOCTL_VEXA_NOTIFY_INPUT_CHANGE", 0x222020, 0x808, 16},
    {"IOCTL_VEXA_NOTIFY_ERROR_STATUS", 0x222024, 0x809, 12},
    {"IOCTL_VEXA_WDT_ENABLE", 0x222028, 0x80a, 8},
    {"IOCTL_VEXA_WAIT_EVENT", 0x22202c, 0x80b, 8},
    {"IOCTL_VEXA_GET_INPUT_CHANGE", 0x222030, 0x80c, 409616},
    {"IOCTL_VEXA_GET_ERROR_CHANGE", 0x222034, 0x80d, 12},
    {"IOCTL_VEXA_REMOTE_ID_CHANGE", 0x222050, 0x814, 8},
    {"IOCTL_VEXA_SET_INIT_MODE", 0x222054, 0x815, 16},
    {"IOCTL_VEXA_GET_INIT_MODE", 0x222058, 0x816, 16},
    {"IOCTL_VEXA_WRITE_SLAVE_PARAM", 0x22205c, 0x817, 12},
    {"IOCTL_VEXA_READ_SLAVE_PARAM", 0x222060, 0x818, 12},
    {"IOCTL_VEXA_READ_RAW_DATA", 0x222064, 0x819, 36},
    {"IOCTL_VEXA_ECHO_BACK_RAW_DATA", 0x222068, 0x81a, 36},
    {"IOCTL_VEXA_GET_SLAVE_NET_INFO", 0x22206c, 0x81b, 24},
    {"IOCTL_VEXA_CPU_RESET", 0x222070, 0x81c, 4},
    {"IOCTL_VEXA_SET_FIRM_UPDATE_MODE", 0x222078, 0x81e, 4},
    {"IOCTL_VEXA_FIRM_WRITE", 0x22207c, 0x81f, 1032},
    {"IOCTL_VEXA_GET_FIRM_VERSION", 0x22208c, 0x823, 8},
};

// VEXA_IOCTL_CODES calls X(name, block) once per code in the header's own order, so the rows are
// compared by index and a reordered header fails here even when every value is right.
TEST(WireFormat, CodesMatchThePublishedTableInOrder) {
    struct Seen {
        std::string name;
        uint32_t code;
        size_t size;
    };
    std::vector<Seen> seen;
// #name gives the identifier's text, name evaluates to the code itself, and sizeof(block) is the
// size the compiler gives the block type.
#define X(name, block) seen.push_back({#name, name, sizeof(block)});
    VEXA_IOCTL_CODES(X)
#undef X
    ASSERT_EQ(seen.size(), std::size(kCodes));
    // Both counts are asserted before the loop so that kCodes[i] is never indexed past its end,
    // and so the header's count constant agrees with its own list.
    ASSERT_EQ(seen.size(), size_t{VEXA_IOCTL_CODE_COUNT});
    for (size_t i = 0; i < seen.size(); ++i) {
        SCOPED_TRACE(kCodes[i].name);
        EXPECT_EQ(seen[i].name, kCodes[i].name);
        EXPECT_EQ(seen[i].code, kCodes[i].code);
        // The published pairs fit code = 0x220000 + function × 4; for example, 0x805 × 4 = 0x2014
        // gives 0x222014, and 0x823 × 4 = 0x208C gives 0x22208C.
        EXPECT_EQ(VEXA_CTL_CODE(kCodes[i].function), kCodes[i].code);
        EXPECT_EQ(seen[i].size, kCodes[i].blockBytes);
    }
}

// The function numbers in the loop are exactly the gaps in kCodes (0x80E to 0x813, 0x81D, 0x820 to
// 0x822). The codes these numbers would produce must not be among the ones the header serves.
TEST(WireFormat, UnassignedFunctionsAreNotServedCodes) {
    std::set<uint32_t> served;
#define X(name, block) served.insert(name);
    VEXA_IOCTL_CODES(X)
#undef X
    for (uint32_t fn :
         {0x80Eu, 0x80Fu, 0x810u, 0x811u, 0x812u, 0x813u, 0x81Du, 0x820u, 0x821u, 0x822u}) {
        // The function number is printed in hex on failure, to match how the table writes it.
        EXPECT_EQ(served.count(VEXA_CTL_CODE(fn)), 0u) << std::hex << fn;
    }
    // The formula still holds for an unassigned number: 0x80E × 4 = 0x2038, which gives 0x222038.
    EXPECT_EQ(VEXA_CTL_CODE(0x80E), 0x222038u);
}

// One size or offset check: a readable label, the value the compiler computed, and the published
// value.
struct FieldRow {
    const char* field;
    size_t actual;
    size_t expected;
};

// "type" "." "field" is joined into one literal, such as "VEXA_DATA_BLOCK.value", so a failure
// names the exact field.
#define F(type, field, offset) \
    { #type "." #field, offsetof(type, field), offset }
// A size row is labelled with the type name followed by " size".
#define S(type, size) \
    { #type " size", sizeof(type), size }

// Every block's size and field offsets as published.
const FieldRow kFields[] = {
    S(VEXA_PROCESS_BLOCK, 8),
    F(VEXA_PROCESS_BLOCK, processId, 0),
    F(VEXA_PROCESS_BLOCK, result, 4),
    S(VEXA_RESULT_BLOCK, 4),
    F(VEXA_RESULT_BLOCK, result, 0),
    S(VEXA_DEVICE_NAME_BLOCK, 104),
    F(VEXA_DEVICE_NAME_BLOCK, modelName, 0),
    F(VEXA_DEVICE_NAME_BLOCK, result, 100),
    S(VEXA_SLAVE_INFO_BLOCK, 1288),
    F(VEXA_SLAVE_INFO_BLOCK, count, 0),
    F(VEXA_SLAVE_INFO_BLOCK, slaveId, 2),
    F(VEXA_SLAVE_INFO_BLOCK, word27, 258),
    F(VEXA_SLAVE_INFO_BLOCK, word28, 514),
    F(VEXA_SLAVE_INFO_BLOCK, inputPoints, 770),
    F(VEXA_SLAVE_INFO_BLOCK, outputPoints, 1026),
    F(VEXA_SLAVE_INFO_BLOCK, mode, 1282),
    F(VEXA_SLAVE_INFO_BLOCK, result, 1284),
    S(VEXA_DATA_BLOCK, 1288),
    F(VEXA_DATA_BLOCK, operation, 0),
    F(VEXA_DATA_BLOCK, count, 2),
    F(VEXA_DATA_BLOCK, slaveId, 4),
    F(VEXA_DATA_BLOCK, value, 260),
    F(VEXA_DATA_BLOCK, result, 1284),
    S(VEXA_ERROR_STATUS_BLOCK, 784),
    F(VEXA_ERROR_STATUS_BLOCK, masterFlags, 0),
    F(VEXA_ERROR_STATUS_BLOCK, count, 4),
    F(VEXA_ERROR_STATUS_BLOCK, slaveId, 6),
    F(VEXA_ERROR_STATUS_BLOCK, status, 264),
    F(VEXA_ERROR_STATUS_BLOCK, refresh, 776),
    F(VEXA_ERROR_STATUS_BLOCK, reserved, 778),
    F(VEXA_ERROR_STATUS_BLOCK, result, 780),
    S(VEXA_NOTIFY_INPUT_BLOCK, 16),
    F(VEXA_NOTIFY_INPUT_BLOCK, slaveId, 0),
    F(VEXA_NOTIFY_INPUT_BLOCK, point, 2),
    F(VEXA_NOTIFY_INPUT_BLOCK, kind, 4),
    F(VEXA_NOTIFY_INPUT_BLOCK, processId, 8),
    F(VEXA_NOTIFY_INPUT_BLOCK, result, 12),
    S(VEXA_NOTIFY_ERROR_BLOCK, 12),
    F(VEXA_NOTIFY_ERROR_BLOCK, processId, 0),
    F(VEXA_NOTIFY_ERROR_BLOCK, mode, 4),
    F(VEXA_NOTIFY_ERROR_BLOCK, result, 8),
    S(VEXA_WDT_BLOCK, 8),
    F(VEXA_WDT_BLOCK, enable, 0),
    F(VEXA_WDT_BLOCK, time, 2),
    F(VEXA_WDT_BLOCK, result, 4),
    S(VEXA_WAIT_BLOCK, 8),
    F(VEXA_WAIT_BLOCK, result, 0),
    F(VEXA_WAIT_BLOCK, processId, 4),
    S(VEXA_INPUT_CHANGE_BLOCK, 409616),
    F(VEXA_INPUT_CHANGE_BLOCK, rising, 0),
    F(VEXA_INPUT_CHANGE_BLOCK, falling, 204800),
    F(VEXA_INPUT_CHANGE_BLOCK, count, 409600),
    F(VEXA_INPUT_CHANGE_BLOCK, zero1, 409602),
    F(VEXA_INPUT_CHANGE_BLOCK, processId, 409604),
    F(VEXA_INPUT_CHANGE_BLOCK, result, 409608),
    F(VEXA_INPUT_CHANGE_BLOCK, zero2, 409612),
    S(VEXA_ERROR_CHANGE_BLOCK, 12),
    F(VEXA_ERROR_CHANGE_BLOCK, changed, 0),
    F(VEXA_ERROR_CHANGE_BLOCK, processId, 4),
    F(VEXA_ERROR_CHANGE_BLOCK, result, 8),
    S(VEXA_ID_CHANGE_BLOCK, 8),
    F(VEXA_ID_CHANGE_BLOCK, currentId, 0),
    F(VEXA_ID_CHANGE_BLOCK, newId, 2),
    F(VEXA_ID_CHANGE_BLOCK, result, 4),
    S(VEXA_INIT_MODE_BLOCK, 16),
    F(VEXA_INIT_MODE_BLOCK, points, 0),
    F(VEXA_INIT_MODE_BLOCK, startupMode, 2),
    F(VEXA_INIT_MODE_BLOCK, checkMode, 4),
    F(VEXA_INIT_MODE_BLOCK, recoveryMode, 6),
    F(VEXA_INIT_MODE_BLOCK, wdtOutput, 8),
    F(VEXA_INIT_MODE_BLOCK, result, 12),
    S(VEXA_SLAVE_PARAM_BLOCK, 12),
    F(VEXA_SLAVE_PARAM_BLOCK, slaveId, 0),
    F(VEXA_SLAVE_PARAM_BLOCK, number, 2),
    F(VEXA_SLAVE_PARAM_BLOCK, value, 4),
    F(VEXA_SLAVE_PARAM_BLOCK, result, 8),
    S(VEXA_RAW_DATA_BLOCK, 36),
    F(VEXA_RAW_DATA_BLOCK, word, 0),
    F(VEXA_RAW_DATA_BLOCK, result, 32),
    S(VEXA_NET_INFO_BLOCK, 24),
    F(VEXA_NET_INFO_BLOCK, slaveId, 0),
    F(VEXA_NET_INFO_BLOCK, word, 2),
    F(VEXA_NET_INFO_BLOCK, result, 20),
    S(VEXA_FIRM_DATA_BLOCK, 1032),
    F(VEXA_FIRM_DATA_BLOCK, mode, 0),
    F(VEXA_FIRM_DATA_BLOCK, length, 2),
    F(VEXA_FIRM_DATA_BLOCK, text, 4),
    F(VEXA_FIRM_DATA_BLOCK, result, 1028),
    S(VEXA_FIRM_VERSION_BLOCK, 8),
    F(VEXA_FIRM_VERSION_BLOCK, version, 0),
    F(VEXA_FIRM_VERSION_BLOCK, result, 4),
};
#undef F
#undef S

// EXPECT is used rather than ASSERT, so every wrong size or offset is reported in one run instead
// of stopping at the first.
TEST(WireFormat, BlockSizesAndOffsets) {
    for (const FieldRow& row : kFields) {
        EXPECT_EQ(row.actual, row.expected) << row.field;
    }
}

// A data value is stored as its low u32 followed by its high u32 at 260 + 8i.
TEST(WireFormat, DataValuesAreLittleEndianPairsAtUnalignedOffsets) {
    // The braces zero-initialise the block, so only the entry set below is nonzero.
    VEXA_DATA_BLOCK block{};
    // This is entry 1, so its bytes start at 260 + 8 × 1 = 268.
    block.value[1] = 0x1122334455667788ull;
    unsigned char bytes[sizeof block];
    // The bytes are copied out, so the layout is read without touching the block through another
    // type.
    std::memcpy(bytes, &block, sizeof block);
    // The low byte comes first: 0x88 at 268 up to 0x11 at 275, which puts the low u32 before the
    // high u32. Since 260 is not a multiple of 8, the value entries only sit there if the block
    // has no padding before them.
    const unsigned char expected[8] = {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
    // 268 = 260 + 8 × 1.
    EXPECT_EQ(std::memcmp(bytes + 268, expected, 8), 0);
}

// Each word from VEXA_RESULT_CODES is keyed by its stringified name. emplace keeps only the first
// of two equal names, so a repeated name or a wrong count shows up as a size mismatch.
TEST(WireFormat, ResultCodeTable) {
    std::map<std::string, uint32_t> codes;
#define X(word, code) codes.emplace(#word, code);
    VEXA_RESULT_CODES(X)
#undef X
    EXPECT_EQ(codes.size(), size_t{VEXA_RESULT_CODE_COUNT});
    // This is a sample spread across the ranges of the table, not the whole table.
    const std::map<std::string, uint32_t> spot = {
        {"OK", 0},
        {"ERR_RESOURCE", 1},
        {"ERR_REGISTRY", 4},
        {"ERR_RESUMED", 7},
        {"ERR_VERSION_MISMATCH", 11},
        {"ERR_DEVICE_NAME", 10000},
        {"ERR_BUFFER", 10100},
        {"ERR_NOT_SUPPORTED", 20001},
        {"ERR_IN_USE", 20003},
        {"ERR_NO_PROCESS", 20004},
        {"ERR_SLAVE_ID", 20100},
        {"ERR_AUTO_ADDRESS", 20218},
        {"ERR_MASTER", 20500},
        {"ERR_TIMEOUT", 21000},
        {"ERR_FIRM_WRITE", 25007},
    };
    for (const auto& [word, code] : spot) {
        // ASSERT leaves the loop on a missing word, so codes[word] below never inserts a default 0
        // entry.
        ASSERT_TRUE(codes.count(word)) << word;
        EXPECT_EQ(codes[word], code) << word;
    }
    // insert(...).second is false when the value is already present, so two words that share a
    // value are reported.
    std::set<uint32_t> values;
    for (const auto& [word, code] : codes) {
        EXPECT_TRUE(values.insert(code).second) << "duplicate value " << code;
        // No word may have the value 5 or 6.
        EXPECT_NE(code, 5u);
        EXPECT_NE(code, 6u);
    }
}

}  // namespace
