// The library core on fake services with board QOR000 (id 3) initialised and QOR001
// (id 5) present; the test sets `sys.devices.serve` to play the driver and reads what
// it was sent back with sentBlock().
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "fake_services.h"

namespace vexa::dll::testing {

class FakeLibraryTest : public ::testing::Test {
protected:
    void SetUp() override {
        sys.addBoard(3, "QOR000");
        sys.addBoard(5, "QOR001");
        lib = sys.makeLibrary();
        std::int16_t id = -1;
        ASSERT_EQ(lib->init("QOR000", &id), QOR_OK);
        sys.devices.codesSent.clear();
    }
    // The last block the driver was sent, as a `Block`.
    template <typename Block>
    Block sentBlock() const {
        Block block{};
        EXPECT_EQ(sent.size(), sizeof block);
        std::memcpy(&block, sent.data(), std::min(sent.size(), sizeof block));
        return block;
    }

    FakeSystem sys;
    std::unique_ptr<Library> lib;
    std::vector<std::uint8_t> sent;
};

}  // namespace vexa::dll::testing
