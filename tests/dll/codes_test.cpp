// The result codes of the public header equal the driver's table, name for name.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "dll/vexa.h"
#include "driver/vexa_result.h"

namespace {

TEST(ResultCodes, PublicHeaderEqualsTheDriverTable) {
    std::map<std::string, std::uint32_t> publicCodes = {
#define VEXA_PUBLIC_CODE(word, code) {#word, QOR_##word},
        VEXA_RESULT_CODES(VEXA_PUBLIC_CODE)
#undef VEXA_PUBLIC_CODE
    };
    std::map<std::string, std::uint32_t> driverCodes = {
#define VEXA_DRIVER_CODE(word, code) {#word, code},
        VEXA_RESULT_CODES(VEXA_DRIVER_CODE)
#undef VEXA_DRIVER_CODE
    };
    EXPECT_EQ(publicCodes, driverCodes);
    EXPECT_EQ(driverCodes.size(), static_cast<std::size_t>(VEXA_RESULT_CODE_COUNT));
    EXPECT_EQ(QOR_MSG_INPUT_CHANGE, 0x9000u);
    EXPECT_EQ(QOR_MSG_ERROR_STATUS, 0x9001u);
    // The "not available" code is the library's own and no code of the driver.
    for (const auto& [name, code] : driverCodes) {
        EXPECT_NE(code, QOR_ERR_NOT_AVAILABLE) << name;
    }
}

}  // namespace
