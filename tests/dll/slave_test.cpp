// The slave information, parameter and error status exports of the library core on
// fake services: the blocks as they go to the driver, the outputs as they come back,
// and what stays untouched when a pointer is null or the driver refuses.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <vector>

#include "dll/error_status.h"
#include "dll/slave_info.h"
#include "fake_library_fixture.h"

namespace vexa::dll {
namespace {

using testing::FakeSystem;

// The board id the tests use as open; the refusal test uses 5 as a board that is known but not
// open.
constexpr std::int32_t kOpenId = 3;
// Every output starts with this value, so a later check can tell whether an export wrote to it.
constexpr std::int16_t kUntouched = 0x5A5A;

class SlaveTest : public testing::FakeLibraryTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(FakeLibraryTest::SetUp());
        // The driver: keeps what it was sent, then fills every output with a pattern
        // that tells the fields apart.
        sys.devices.serve = [this](std::uint32_t code, void* block, std::uint32_t size) {
            // The request is copied before any output is written, so `sent` holds the block
            // exactly as the library built it.
            sent.assign(static_cast<std::uint8_t*>(block),
                        static_cast<std::uint8_t*>(block) + size);
            if (code == IOCTL_VEXA_GET_SLAVE_INFO) {
                auto* b = static_cast<VEXA_SLAVE_INFO_BLOCK*>(block);
                b->count = 5;
                // All 128 entries are filled although `count` says 5, so the test can show that
                // every entry is copied back. For example, entry 127 gets id 0x27F, and entry 64
                // gets 64 input points and 64 - 64 = 0 output points.
                for (int i = 0; i < 128; ++i) {
                    b->slaveId[i] = static_cast<std::int16_t>(0x200 + i);
                    b->word27[i] = static_cast<std::uint16_t>(0x2700 + i);
                    b->word28[i] = static_cast<std::uint16_t>(0x2800 + i);
                    b->inputPoints[i] = static_cast<std::uint16_t>(i % 65);
                    b->outputPoints[i] = static_cast<std::uint16_t>(64 - i % 65);
                }
            } else if (code == IOCTL_VEXA_GET_SLAVE_NET_INFO) {
                auto* b = static_cast<VEXA_NET_INFO_BLOCK*>(block);
                // The nine words read 0xA0 to 0xA8, so a shifted or shortened copy shows up in the
                // array comparison.
                for (int i = 0; i < 9; ++i) {
                    b->word[i] = static_cast<std::uint16_t>(0xA0 + i);
                }
            } else if (code == IOCTL_VEXA_READ_SLAVE_PARAM) {
                // A negative value checks that the sign survives the copy back into the caller's
                // int16.
                static_cast<VEXA_SLAVE_PARAM_BLOCK*>(block)->value = -2;
            } else if (code == IOCTL_VEXA_GET_ERROR_STATUS) {
                auto* b = static_cast<VEXA_ERROR_STATUS_BLOCK*>(block);
                b->masterFlags = 0x10000005;
                b->count = 2;
                // Ids are filled over 129 entries and statuses over 128; the test reads entry 127
                // of each, giving id 127 and status 0xE000007F.
                for (int i = 0; i < 129; ++i) {
                    b->slaveId[i] = static_cast<std::int16_t>(i);
                }
                for (int i = 0; i < 128; ++i) {
                    b->status[i] = 0xE0000000u + static_cast<std::uint32_t>(i);
                }
            }
        };
    }
};

TEST_F(SlaveTest, SlaveListCopiesAllEntriesWhateverTheCount) {
    std::int16_t count = kUntouched;
    std::array<std::int16_t, 128> ids{};
    std::array<std::uint16_t, 128> w27{}, w28{}, in{}, out{};
    // `count` starts at the sentinel and must come back as 5.
    ASSERT_EQ(getSlaveInfo(*lib, kOpenId, &count, ids.data(), w27.data(), w28.data(), in.data(),
                           out.data(), 0x10002),
              QOR_OK);
    const auto block = sentBlock<VEXA_SLAVE_INFO_BLOCK>();
    EXPECT_EQ(block.mode, 2);   // low 16 bits
    EXPECT_EQ(block.count, 0);  // only the mode goes in
    EXPECT_EQ(count, 5);
    EXPECT_EQ(ids[127], 0x27F);
    EXPECT_EQ(w27[127], 0x277F);
    EXPECT_EQ(w28[0], 0x2800);
    EXPECT_EQ(in[64], 64);
    EXPECT_EQ(out[64], 0);
}

TEST_F(SlaveTest, NetInfoParameterAndIdChangeBlocks) {
    std::array<std::uint16_t, 9> info{};
    // 0x30205 reaches the driver as slave id 0x205, so only the low 16 bits are sent.
    ASSERT_EQ(getSlaveNetInfo(*lib, kOpenId, 0x30205, info.data()), QOR_OK);
    EXPECT_EQ(sentBlock<VEXA_NET_INFO_BLOCK>().slaveId, 0x205);
    EXPECT_EQ(sentBlock<VEXA_NET_INFO_BLOCK>().word[3], 0);  // nothing of the stack goes out
    EXPECT_EQ(info,
              (std::array<std::uint16_t, 9>{0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8}));

    std::int16_t value = kUntouched;
    // The parameter number is cut the same way: 0x10013 is sent as 0x13.
    ASSERT_EQ(readSlaveParam(*lib, kOpenId, 0x205, 0x10013, &value), QOR_OK);
    auto param = sentBlock<VEXA_SLAVE_PARAM_BLOCK>();
    EXPECT_EQ(param.slaveId, 0x205);
    EXPECT_EQ(param.number, 0x13);
    EXPECT_EQ(value, -2);

    // 0x1FFFF keeps its low 16 bits, 0xFFFF, which is -1 as the block's signed value.
    ASSERT_EQ(writeSlaveParam(*lib, kOpenId, 0x8, 1, 0x1FFFF), QOR_OK);
    param = sentBlock<VEXA_SLAVE_PARAM_BLOCK>();
    EXPECT_EQ(param.slaveId, 0x8);
    EXPECT_EQ(param.number, 1);
    EXPECT_EQ(param.value, -1);

    // Only the new id is cut here: 0x10206 is sent as 0x206, while 0x205 goes as it is.
    ASSERT_EQ(remoteIdChange(*lib, kOpenId, 0x205, 0x10206), QOR_OK);
    const auto change = sentBlock<VEXA_ID_CHANGE_BLOCK>();
    EXPECT_EQ(change.currentId, 0x205);
    EXPECT_EQ(change.newId, 0x206);
}

TEST_F(SlaveTest, ErrorStatusCopiesFlagsCountAnd128EntriesAndResetSendsItsBlock) {
    std::uint32_t flags = 0;
    std::int16_t count = kUntouched;
    std::array<std::int16_t, 128> ids{};
    std::array<std::uint32_t, 128> status{};
    // The last argument 0x10001 reaches the block's refresh field as 1.
    ASSERT_EQ(getErrorStatus(*lib, kOpenId, &flags, &count, ids.data(), status.data(), 0x10001),
              QOR_OK);
    EXPECT_EQ(sentBlock<VEXA_ERROR_STATUS_BLOCK>().refresh, 1);
    EXPECT_EQ(flags, 0x10000005u);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(ids[127], 127);
    EXPECT_EQ(status[127], 0xE000007Fu);
    EXPECT_EQ(resetErrorStatus(*lib, kOpenId), QOR_OK);
    // Reset sends its own code with a block the size of the result block and carries no other
    // data.
    EXPECT_EQ(sys.devices.codesSent.back(), IOCTL_VEXA_RESET_ERROR_STATUS);
    EXPECT_EQ(sent.size(), sizeof(VEXA_RESULT_BLOCK));
}

// Every export: unknown or closed board, each null pointer, the driver's refusal and
// a failed call; the outputs stay as they were and a refused pointer sends nothing.
TEST_F(SlaveTest, RefusalsLeaveOutputsUntouched) {
    // Every output starts at a sentinel. The check below looks at each scalar and at the first
    // entry of each array.
    std::int16_t count = kUntouched, value = kUntouched;
    std::array<std::int16_t, 128> ids;
    std::array<std::uint16_t, 128> words;
    std::array<std::uint32_t, 128> status;
    std::uint32_t flags = 0x5A5A5A5A;
    ids.fill(kUntouched);
    words.fill(static_cast<std::uint16_t>(kUntouched));
    status.fill(0x5A5A5A5A);
    const auto untouched = [&] {
        return count == kUntouched && value == kUntouched && flags == 0x5A5A5A5A &&
               ids[0] == kUntouched && words[0] == static_cast<std::uint16_t>(kUntouched) &&
               status[0] == 0x5A5A5A5A;
    };
    // These short aliases keep the case table readable; `w` serves all four word outputs of the
    // slave info export.
    std::int16_t* c = &count;
    std::int16_t* i = ids.data();
    std::uint16_t* w = words.data();
    std::uint32_t* s = status.data();
    // `code` is the driver code whose refusal or failure the loop simulates for that case.
    struct Case {
        const char* what;
        std::uint32_t code;
        std::function<QorResult(std::int32_t)> call;
    };
    const std::vector<Case> cases = {
        {"slave info", IOCTL_VEXA_GET_SLAVE_INFO,
         [&](std::int32_t id) { return getSlaveInfo(*lib, id, c, i, w, w, w, w, 0); }},
        {"slave info, null count", IOCTL_VEXA_GET_SLAVE_INFO,
         [&](std::int32_t id) { return getSlaveInfo(*lib, id, nullptr, i, w, w, w, w, 0); }},
        {"slave info, null output points", IOCTL_VEXA_GET_SLAVE_INFO,
         [&](std::int32_t id) { return getSlaveInfo(*lib, id, c, i, w, w, w, nullptr, 0); }},
        {"net info", IOCTL_VEXA_GET_SLAVE_NET_INFO,
         [&](std::int32_t id) { return getSlaveNetInfo(*lib, id, 0x205, w); }},
        {"net info, null", IOCTL_VEXA_GET_SLAVE_NET_INFO,
         [&](std::int32_t id) { return getSlaveNetInfo(*lib, id, 0x205, nullptr); }},
        {"read param", IOCTL_VEXA_READ_SLAVE_PARAM,
         [&](std::int32_t id) { return readSlaveParam(*lib, id, 0x205, 1, &value); }},
        {"read param, null", IOCTL_VEXA_READ_SLAVE_PARAM,
         [&](std::int32_t id) { return readSlaveParam(*lib, id, 0x205, 1, nullptr); }},
        {"write param", IOCTL_VEXA_WRITE_SLAVE_PARAM,
         [&](std::int32_t id) { return writeSlaveParam(*lib, id, 0x205, 1, 1); }},
        {"id change", IOCTL_VEXA_REMOTE_ID_CHANGE,
         [&](std::int32_t id) { return remoteIdChange(*lib, id, 0x205, 0x206); }},
        {"error status", IOCTL_VEXA_GET_ERROR_STATUS,
         [&](std::int32_t id) { return getErrorStatus(*lib, id, &flags, c, i, s, 0); }},
        {"error status, null flags", IOCTL_VEXA_GET_ERROR_STATUS,
         [&](std::int32_t id) { return getErrorStatus(*lib, id, nullptr, c, i, s, 0); }},
        {"error status, null status", IOCTL_VEXA_GET_ERROR_STATUS,
         [&](std::int32_t id) { return getErrorStatus(*lib, id, &flags, c, i, nullptr, 0); }},
        {"reset errors", IOCTL_VEXA_RESET_ERROR_STATUS,
         [&](std::int32_t id) { return resetErrorStatus(*lib, id); }},
    };
    for (const Case& k : cases) {
        // Whether a case passes a null pointer is read from its label, so every null case needs
        // "null" in `what`.
        const bool nullPointer = std::string(k.what).find("null") != std::string::npos;
        EXPECT_EQ(k.call(5), QOR_ERR_ID) << k.what;       // known, not open
        EXPECT_EQ(k.call(0x8003), QOR_ERR_ID) << k.what;  // beyond 0x7FFF
        if (nullPointer) {
            EXPECT_EQ(k.call(kOpenId), QOR_ERR_BUFFER) << k.what;
        } else {
            // With this entry the fake driver answers with a slave id error, and the export must
            // return that code unchanged.
            sys.devices.resultFor[k.code] = QOR_ERR_SLAVE_ID;
            EXPECT_EQ(k.call(kOpenId), QOR_ERR_SLAVE_ID) << k.what;
            sys.devices.resultFor.clear();
            // Here the driver call itself fails, which the export must report as a failed driver
            // call rather than as a driver answer.
            sys.devices.failingCodes.insert(k.code);
            EXPECT_EQ(k.call(kOpenId), QOR_ERR_DRIVER_CALL) << k.what;
            sys.devices.failingCodes.clear();
        }
        EXPECT_TRUE(untouched()) << k.what;
    }
    // Only the refusals of the driver and the failed calls reached it.
    EXPECT_EQ(sys.devices.codesSent.size(), 2u * 7u);
}

}  // namespace
}  // namespace vexa::dll
