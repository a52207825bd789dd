// The data exchange exports of the library core on fake services: what is refused
// before any request, the blocks as they go to the driver, and the rule that the
// caller's outputs change only when the whole request succeeded.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "dll/data_exchange.h"
#include "fake_services.h"

namespace vexa::dll {
namespace {

using testing::FakeSystem;

// These fill patterns are written into every output before each test. A value that still equals
// its pattern afterwards shows that the library wrote nothing there.
constexpr std::uint64_t kUntouched = 0x5A5A5A5A5A5A5A5Aull;
constexpr std::uint16_t kUntouchedWord = 0x5A5A;
// SetUp opens the board added at index 3. The board at index 5 is added but never opened, so the
// library holds it as closed.
constexpr std::int32_t kOpenId = 3;
constexpr std::int32_t kClosedId = 5;

// A copy of a field of a packed block (the values are not 8-byte aligned, so no
// reference may bind to them).
std::uint64_t valueOf(std::uint64_t value) {
    return value;
}

class DataTest : public ::testing::Test {
protected:
    void SetUp() override {
        sys.addBoard(3, "QOR000");
        sys.addBoard(5, "QOR001");
        lib = sys.makeLibrary();
        std::int16_t id = -1;
        ASSERT_EQ(lib->init("QOR000", &id), QOR_OK);
        // Cleared after the init so that each test sees only the control codes sent by the calls
        // it makes, not the INIT from SetUp.
        sys.devices.codesSent.clear();
        values.fill(kUntouched);
        words.fill(kUntouchedWord);
    }
    // Captures every block the driver gets; `reply` then plays the driver on it.
    void driver(std::function<void(std::uint32_t, void*)> reply = {}) {
        // The request is copied into `sent` before `reply` changes the block, so `sent` keeps the
        // block as the library built it, not as the driver answered it.
        sys.devices.serve = [this, reply](std::uint32_t code, void* block, std::uint32_t size) {
            sent.assign(static_cast<const std::uint8_t*>(block),
                        static_cast<const std::uint8_t*>(block) + size);
            if (reply) {
                reply(code, block);
            }
        };
    }
    // Expects the last request to be exactly one VEXA_DATA_BLOCK. The copy is capped at the
    // smaller size, so a shorter request is not read past its end.
    VEXA_DATA_BLOCK sentData() const {
        VEXA_DATA_BLOCK block{};
        EXPECT_EQ(sent.size(), sizeof block);
        std::memcpy(&block, sent.data(), std::min(sent.size(), sizeof block));
        return block;
    }
    // The tests expect the count in the high half of these four bytes and the operation in the low
    // half. For example, 0x00010001 is count 1 with operation 1 (write), and reads and echoes use
    // 0 and 2.
    std::uint32_t sentHead() const {
        std::uint32_t head = 0;
        std::memcpy(&head, sent.data(), 4);
        return head;
    }

    FakeSystem sys;
    std::unique_ptr<Library> lib;
    std::vector<std::uint8_t> sent;
    // The 128 values match the block's slaveId and value entries, indexes 0 to 127. The 16 words
    // match one raw image.
    std::array<std::uint64_t, 128> values{};
    std::array<std::uint16_t, 16> words{};
    std::array<std::int16_t, 128> ids{};
};

TEST_F(DataTest, RefusedBeforeAnyRequestWithOutputsUntouched) {
    Library& l = *lib;
    std::uint64_t* v = values.data();
    const std::int16_t* i = ids.data();
    std::uint16_t* w = words.data();
    struct Case {
        const char* what;
        std::function<QorResult()> call;
        QorResult result;
    } cases[] = {
        {"read, unknown id", [&] { return readData(l, 7, 0x200, v); }, QOR_ERR_ID},
        {"write, closed board", [&] { return writeData(l, kClosedId, 0x0, v); }, QOR_ERR_ID},
        {"echo, id beyond 0x7FFF", [&] { return echoBackData(l, 0x8003, 0x0, v); }, QOR_ERR_ID},
        {"multi read, closed", [&] { return readMultiData(l, kClosedId, 1, i, v); }, QOR_ERR_ID},
        {"multi write, unknown", [&] { return writeMultiData(l, 7, 1, i, v); }, QOR_ERR_ID},
        {"multi echo, unknown", [&] { return echoBackMultiData(l, 7, 1, i, v); }, QOR_ERR_ID},
        {"raw read, closed", [&] { return readRawData(l, kClosedId, w); }, QOR_ERR_ID},
        {"raw echo, unknown", [&] { return echoBackRawData(l, 7, w); }, QOR_ERR_ID},
        {"unknown id before null pointer", [&] { return readData(l, 7, 0x200, nullptr); },
         QOR_ERR_ID},
        {"read, null value", [&] { return readData(l, kOpenId, 0x200, nullptr); }, QOR_ERR_BUFFER},
        {"write, null value", [&] { return writeData(l, kOpenId, 0x0, nullptr); }, QOR_ERR_BUFFER},
        {"echo, null value", [&] { return echoBackData(l, kOpenId, 0x0, nullptr); },
         QOR_ERR_BUFFER},
        {"multi, null IDs", [&] { return readMultiData(l, kOpenId, 1, nullptr, v); },
         QOR_ERR_BUFFER},
        {"multi, null values", [&] { return writeMultiData(l, kOpenId, 1, i, nullptr); },
         QOR_ERR_BUFFER},
        {"null pointer before count", [&] { return echoBackMultiData(l, kOpenId, 0, i, nullptr); },
         QOR_ERR_BUFFER},
        {"raw read, null", [&] { return readRawData(l, kOpenId, nullptr); }, QOR_ERR_BUFFER},
        {"raw echo, null", [&] { return echoBackRawData(l, kOpenId, nullptr); }, QOR_ERR_BUFFER},
        {"count 0", [&] { return readMultiData(l, kOpenId, 0, i, v); }, QOR_ERR_SLAVE_COUNT},
        {"count -1", [&] { return writeMultiData(l, kOpenId, -1, i, v); }, QOR_ERR_SLAVE_COUNT},
        {"count 128", [&] { return readMultiData(l, kOpenId, 128, i, v); }, QOR_ERR_SLAVE_COUNT},
        {"count 0x10000 (low 16 bits 0)",
         [&] { return echoBackMultiData(l, kOpenId, 0x10000, i, v); }, QOR_ERR_SLAVE_COUNT},
        {"count 0x8001 (negative as 16 bits)",
         [&] { return readMultiData(l, kOpenId, 0x8001, i, v); }, QOR_ERR_SLAVE_COUNT},
    };
    // Each case must return before any control code is sent. The "before" cases fix the order of
    // the checks: the ID first, then the pointers, then the count. A count is judged by its low 16
    // bits, so 0x10000 gives 0, and 0x8001 gives -32767 as a signed 16-bit value.
    for (const Case& c : cases) {
        EXPECT_EQ(c.call(), c.result) << c.what;
    }
    EXPECT_TRUE(sys.devices.codesSent.empty());
    for (std::uint64_t value : values) {
        EXPECT_EQ(value, kUntouched);
    }
    for (std::uint16_t word : words) {
        EXPECT_EQ(word, kUntouchedWord);
    }
}

TEST_F(DataTest, SingleSlaveBlocks) {
    // This reply sets value[0] for every operation, so the read and the echo below both return it.
    driver([](std::uint32_t, void* block) {
        auto* data = static_cast<VEXA_DATA_BLOCK*>(block);
        data->value[0] = 0x0123456789ABCDEFull;
    });
    // Operation and count form one u32 at the start; only the ID's low 16 bits count.
    std::uint64_t value = 0;
    // 0x10200 keeps only its low 16 bits, so slave 0x200 goes out in the block.
    ASSERT_EQ(readData(*lib, kOpenId, 0x10200, &value), QOR_OK);
    EXPECT_EQ(value, 0x0123456789ABCDEFull);
    EXPECT_EQ(sentHead(), 0x00010000u);
    EXPECT_EQ(sentData().slaveId[0], 0x200);
    EXPECT_EQ(valueOf(sentData().value[0]), 0u);

    value = 0xF;
    ASSERT_EQ(writeData(*lib, kOpenId, 0x012, &value), QOR_OK);
    // The reply also filled value[0] for this write, yet the caller's value stays 0xF.
    EXPECT_EQ(value, 0xFu);  // a write returns nothing
    EXPECT_EQ(sentHead(), 0x00010001u);
    EXPECT_EQ(sentData().slaveId[0], 0x012);
    EXPECT_EQ(valueOf(sentData().value[0]), 0xFu);

    // 0x10000 + 3 has 3 in its low 16 bits, so it reaches the open board, while 0x8003 above is
    // refused. Slave ID -1 is sent unchanged.
    ASSERT_EQ(echoBackData(*lib, 0x10000 + kOpenId, -1, &value), QOR_OK);  // device id low 16
    EXPECT_EQ(value, 0x0123456789ABCDEFull);
    EXPECT_EQ(sentHead(), 0x00010002u);
    EXPECT_EQ(sentData().slaveId[0], -1);

    EXPECT_EQ(sys.devices.codesSent,
              std::vector<std::uint32_t>(3, static_cast<std::uint32_t>(IOCTL_VEXA_DATA)));
    // Nothing beyond entry 0 goes out but zeros, the result field included.
    const VEXA_DATA_BLOCK last = sentData();
    EXPECT_EQ(last.result, 0u);
    for (int k = 1; k < 128; ++k) {
        EXPECT_EQ(last.slaveId[k], 0);
        EXPECT_EQ(valueOf(last.value[k]), 0u);
    }
}

TEST_F(DataTest, MultiSlaveBlocksCarryExactlyCountEntries) {
    for (int k = 0; k < 128; ++k) {
        ids[static_cast<std::size_t>(k)] = static_cast<std::int16_t>(0x200 + k);
    }
    std::array<std::uint64_t, 128> in{};
    for (int k = 0; k < 128; ++k) {
        // Each input value differs by entry (entry 2 is 0x2000000001), so a shifted or wrong entry
        // in the block would show.
        in[static_cast<std::size_t>(k)] = 0x1000000000ull * static_cast<std::uint64_t>(k) + 1;
    }
    driver([](std::uint32_t, void* block) {
        auto* data = static_cast<VEXA_DATA_BLOCK*>(block);
        for (int k = 0; k < 128; ++k) {
            data->value[k] = 0xC0DE0000u + static_cast<std::uint64_t>(k);
        }
    });
    // 127 is the largest count; the count's low 16 bits are what counts.
    ASSERT_EQ(readMultiData(*lib, kOpenId, 0x1007F, ids.data(), values.data()), QOR_OK);
    VEXA_DATA_BLOCK block = sentData();
    EXPECT_EQ(block.operation, VEXA_DATA_READ);
    EXPECT_EQ(block.count, 127);
    EXPECT_EQ(block.slaveId[126], 0x200 + 126);
    EXPECT_EQ(block.slaveId[127], 0);
    EXPECT_EQ(values[126], 0xC0DE0000u + 126);
    // The reply filled all 128 values, but only the first 127 reach the caller.
    EXPECT_EQ(values[127], kUntouched);  // only count values are copied back

    ASSERT_EQ(writeMultiData(*lib, kOpenId, 3, ids.data(), in.data()), QOR_OK);
    block = sentData();
    EXPECT_EQ(block.operation, VEXA_DATA_WRITE);
    EXPECT_EQ(block.count, 3);
    EXPECT_EQ(valueOf(block.value[2]), in[2]);
    // Entries past the count go out as zero, not as the caller's in[3].
    EXPECT_EQ(valueOf(block.value[3]), 0u);
    EXPECT_EQ(block.slaveId[3], 0);

    // Refilled because the multi read above overwrote entries 0 to 126.
    values.fill(kUntouched);
    ASSERT_EQ(echoBackMultiData(*lib, kOpenId, 1, ids.data(), values.data()), QOR_OK);
    EXPECT_EQ(sentData().operation, VEXA_DATA_ECHO_BACK);
    EXPECT_EQ(values[0], 0xC0DE0000u);
    EXPECT_EQ(values[1], kUntouched);
}

// resultFor makes the fake driver report a result in the block. failingCodes makes the control
// call itself fail. The outputs must stay untouched in both cases.
TEST_F(DataTest, OutputsUntouchedUnlessTheWholeRequestSucceeded) {
    ids.fill(0x200);
    // A driver that fills the first entries and then refuses one: nothing is copied.
    driver([](std::uint32_t code, void* block) {
        if (code == IOCTL_VEXA_DATA) {
            // The reply writes values even though the request fails, so these would reach the
            // caller if the library copied back on failure.
            static_cast<VEXA_DATA_BLOCK*>(block)->value[0] = 1;
            static_cast<VEXA_DATA_BLOCK*>(block)->value[1] = 2;
        }
    });
    sys.devices.resultFor[IOCTL_VEXA_DATA] = QOR_ERR_SLAVE_ID;
    std::uint64_t one = kUntouched;
    EXPECT_EQ(readMultiData(*lib, kOpenId, 3, ids.data(), values.data()), QOR_ERR_SLAVE_ID);
    EXPECT_EQ(echoBackMultiData(*lib, kOpenId, 3, ids.data(), values.data()), QOR_ERR_SLAVE_ID);
    EXPECT_EQ(readData(*lib, kOpenId, 0x200, &one), QOR_ERR_SLAVE_ID);
    EXPECT_EQ(echoBackData(*lib, kOpenId, 0x000, &one), QOR_ERR_SLAVE_ID);
    EXPECT_EQ(writeData(*lib, kOpenId, 0x200, &one), QOR_ERR_SLAVE_ID);  // returned as is
    EXPECT_EQ(writeMultiData(*lib, kOpenId, 3, ids.data(), values.data()), QOR_ERR_SLAVE_ID);
    sys.devices.resultFor[IOCTL_VEXA_READ_RAW_DATA] = QOR_ERR_RESUMED;
    // The reply is replaced so that a failing raw read also fills a word that must not come back.
    driver([](std::uint32_t code, void* block) {
        if (code == IOCTL_VEXA_READ_RAW_DATA) {
            static_cast<VEXA_RAW_DATA_BLOCK*>(block)->word[0] = 1;
        }
    });
    EXPECT_EQ(readRawData(*lib, kOpenId, words.data()), QOR_ERR_RESUMED);

    // The control call itself fails.
    sys.devices.failingCodes = {IOCTL_VEXA_DATA, IOCTL_VEXA_ECHO_BACK_RAW_DATA};
    // resultFor for IOCTL_VEXA_DATA is still set here, yet the failing call gives
    // QOR_ERR_DRIVER_CALL instead.
    EXPECT_EQ(readData(*lib, kOpenId, 0x200, &one), QOR_ERR_DRIVER_CALL);
    EXPECT_EQ(readMultiData(*lib, kOpenId, 2, ids.data(), values.data()), QOR_ERR_DRIVER_CALL);
    EXPECT_EQ(echoBackRawData(*lib, kOpenId, words.data()), QOR_ERR_DRIVER_CALL);

    // `one` went through read, echo and write above and kept its pattern through all of them.
    EXPECT_EQ(one, kUntouched);
    for (std::uint64_t value : values) {
        EXPECT_EQ(value, kUntouched);
    }
    for (std::uint16_t word : words) {
        EXPECT_EQ(word, kUntouchedWord);
    }
}

TEST_F(DataTest, RawImagesCopyTheSixteenWords) {
    // Read replies start at 0x1000 and echo replies at 0x2000, so each word shows which request
    // last filled it.
    driver([](std::uint32_t code, void* block) {
        auto* raw = static_cast<VEXA_RAW_DATA_BLOCK*>(block);
        for (int w = 0; w < 16; ++w) {
            raw->word[w] = static_cast<std::uint16_t>(
                (code == IOCTL_VEXA_READ_RAW_DATA ? 0x1000 : 0x2000) + w);
        }
    });
    ASSERT_EQ(readRawData(*lib, kOpenId, words.data()), QOR_OK);
    EXPECT_EQ(sent.size(), sizeof(VEXA_RAW_DATA_BLOCK));
    EXPECT_EQ(words[0], 0x1000);
    EXPECT_EQ(words[15], 0x100F);
    ASSERT_EQ(echoBackRawData(*lib, kOpenId, words.data()), QOR_OK);
    // The echo overwrote the words that the read had filled.
    EXPECT_EQ(words[15], 0x200F);
    EXPECT_EQ(sys.devices.codesSent, (std::vector<std::uint32_t>{IOCTL_VEXA_READ_RAW_DATA,
                                                                 IOCTL_VEXA_ECHO_BACK_RAW_DATA}));
}

}  // namespace
}  // namespace vexa::dll
