// The binding of device names to driver handles, the request pattern and the result
// texts of the library core, on fake services.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "dll/library.h"
#include "dll/result_text.h"
#include "fake_services.h"

namespace vexa::dll {
namespace {

using testing::FakeFiles;
using testing::FakeSystem;

// Boards 3 (QOR000) and 5 (QOR001) are registered and present, and none is initialised.
class LibraryTest : public ::testing::Test {
protected:
    void SetUp() override {
        sys.addBoard(3, "QOR000");
        sys.addBoard(5, "QOR001");
        lib = sys.makeLibrary();
    }
    // How many times a control code reached the fake driver.
    int count(std::uint32_t code) const {
        return static_cast<int>(
            std::count(sys.devices.codesSent.begin(), sys.devices.codesSent.end(), code));
    }
    // Slots follow table order: slot 0 is QOR000 and slot 1 is QOR001.
    const DeviceSlot& slot(int i) const { return lib->table().slots[i]; }

    FakeSystem sys;
    std::unique_ptr<Library> lib;
};

// A second init of the same name only raises refCount. The first exit only lowers it, and the last
// exit sends IOCTL_VEXA_EXIT and closes the handle.
TEST_F(LibraryTest, SameNameTwiceSharesOneOpenUntilTheLastExit) {
    std::int16_t first = 0, second = 0;
    ASSERT_EQ(lib->init("QOR001", &first), QOR_OK);
    ASSERT_EQ(lib->init("QOR001", &second), QOR_OK);
    EXPECT_EQ(first, 5);
    EXPECT_EQ(second, 5);
    EXPECT_EQ(count(IOCTL_VEXA_INIT), 1);
    EXPECT_EQ(slot(1).refCount, 2u);

    EXPECT_EQ(lib->exit(5), QOR_OK);
    EXPECT_TRUE(slot(1).open());
    EXPECT_EQ(count(IOCTL_VEXA_EXIT), 0);
    EXPECT_EQ(lib->exit(5), QOR_OK);
    EXPECT_FALSE(slot(1).open());
    EXPECT_EQ(slot(1).refCount, 0u);
    EXPECT_EQ(count(IOCTL_VEXA_EXIT), 1);
    EXPECT_TRUE(sys.devices.openHandles.empty());
    EXPECT_EQ(lib->exit(5), QOR_ERR_ID);
    // Zero depth shows every path through init and exit released the library mutex.
    EXPECT_EQ(sys.mutexDepth, 0);
}

// Names compare case-sensitively, so "qor000" is unknown. Unlike a null name, it sets id to -1.
// None of these cases reaches the driver.
TEST_F(LibraryTest, ArgumentAndNameErrors) {
    std::int16_t id = 99;
    EXPECT_EQ(lib->init(nullptr, &id), QOR_ERR_DEVICE_NAME);
    EXPECT_EQ(id, 99);  // a null name leaves the id untouched
    EXPECT_EQ(lib->init("QOR000", nullptr), QOR_ERR_BUFFER);
    EXPECT_EQ(lib->init("qor000", &id), QOR_ERR_DEVICE_NAME);
    EXPECT_EQ(id, -1);
    EXPECT_EQ(lib->exit(0x8003), QOR_ERR_ID);  // the same low byte, but beyond 0x7FFF
    EXPECT_EQ(lib->exit(3), QOR_ERR_ID);       // known, not open
    EXPECT_TRUE(sys.devices.codesSent.empty());
}

// An empty name opens nothing beyond the two presence probes of the table scan.
TEST_F(LibraryTest, EmptyNameMatchesTheFreeSlotAndOpensNothing) {
    std::int16_t id = 0;
    EXPECT_EQ(lib->init("", &id), QOR_ERR_CREATE_FILE);
    EXPECT_EQ(sys.devices.opens, 2);  // the two probes of the scan only
}

// Each case uses a fresh system with board 3 only, so slot 0 is QOR000. Every failure must leave
// no handle open and the mutex released.
TEST_F(LibraryTest, DriverAndFileFailuresLeaveTheSlotClosed) {
    struct Case {
        const char* what;
        std::function<void(FakeSystem&)> prepare;
        QorResult result;
    } cases[] = {
        {"init refused",
         [](FakeSystem& s) { s.devices.resultFor[IOCTL_VEXA_INIT] = QOR_ERR_IN_USE; },
         QOR_ERR_IN_USE},
        {"init not sent", [](FakeSystem& s) { s.devices.failingCodes.insert(IOCTL_VEXA_INIT); },
         QOR_ERR_DRIVER_CALL},
        {"open fails", [](FakeSystem& s) { s.devices.present.clear(); }, QOR_ERR_CREATE_FILE},
        {"driver file missing", [](FakeSystem& s) { s.files.files.erase(FakeFiles::kDriver); },
         QOR_ERR_NO_DRIVER_FILE},
        {"versions differ",
         [](FakeSystem& s) { s.files.files[FakeFiles::kDriver].version = "1, 0, 0, 0"; },
         QOR_ERR_VERSION_MISMATCH},
    };
    for (const Case& c : cases) {
        FakeSystem s;
        s.addBoard(3, "QOR000");
        auto library = s.makeLibrary();
        // Load the table first, so that removing the device only hits the open.
        char name[100], model[100];
        ASSERT_EQ(library->queryDeviceName(0, name, model), QOR_OK) << c.what;
        c.prepare(s);
        std::int16_t id = 0;
        // The scripted failure hits the init, and its result is returned unchanged.
        EXPECT_EQ(library->init("QOR000", &id), c.result) << c.what;
        EXPECT_FALSE(library->table().slots[0].open()) << c.what;
        EXPECT_TRUE(s.devices.openHandles.empty()) << c.what;
        EXPECT_EQ(s.mutexDepth, 0) << c.what;
    }
}

// The refused exit's nonzero driver result 20004 is returned as it is. After any of these failures
// the slot is closed with refCount 0, so the next init opens afresh with refCount 1.
TEST_F(LibraryTest, ExitFailuresCloseTheSlotAndANewInitStartsAfresh) {
    struct Case {
        const char* what;
        std::function<void(FakeSystem&)> prepare;
        QorResult result;
    } cases[] = {
        {"exit refused", [](FakeSystem& s) { s.devices.resultFor[IOCTL_VEXA_EXIT] = 20004; },
         20004},
        {"exit not sent", [](FakeSystem& s) { s.devices.failingCodes.insert(IOCTL_VEXA_EXIT); },
         QOR_ERR_DRIVER_CALL},
        {"close fails", [](FakeSystem& s) { s.devices.closeFails = true; }, QOR_ERR_CLOSE_FILE},
    };
    for (const Case& c : cases) {
        FakeSystem s;
        s.addBoard(3, "QOR000");
        auto library = s.makeLibrary();
        std::int16_t id = 0;
        ASSERT_EQ(library->init("QOR000", &id), QOR_OK);
        c.prepare(s);
        EXPECT_EQ(library->exit(id), c.result) << c.what;
        EXPECT_FALSE(library->table().slots[0].open()) << c.what;
        EXPECT_EQ(library->table().slots[0].refCount, 0u) << c.what;
        s.devices.resultFor.clear();
        s.devices.failingCodes.clear();
        ASSERT_EQ(library->init("QOR000", &id), QOR_OK) << c.what;
        EXPECT_EQ(library->table().slots[0].refCount, 1u) << c.what;
    }
}

// Until an init succeeds, the table is loaded again on each init, so QOR002 added later is found
// with id 7. After that success, QOR003 added later is unknown.
TEST_F(LibraryTest, TableIsReloadedUntilTheFirstSuccessfulInitOnly) {
    std::int16_t id = 0;
    sys.devices.resultFor[IOCTL_VEXA_INIT] = QOR_ERR_IN_USE;
    EXPECT_EQ(lib->init("QOR000", &id), QOR_ERR_IN_USE);
    EXPECT_FALSE(lib->tableLoaded());
    sys.addBoard(7, "QOR002");  // seen: the table is not loaded yet
    sys.devices.resultFor.clear();
    EXPECT_EQ(lib->init("QOR002", &id), QOR_OK);
    EXPECT_EQ(id, 7);
    EXPECT_TRUE(lib->tableLoaded());
    sys.addBoard(9, "QOR003");  // not seen any more
    EXPECT_EQ(lib->init("QOR003", &id), QOR_ERR_DEVICE_NAME);
}

// The id is checked before the open state, and 0x8000 above an open id is refused. The argument
// check runs before sending, and its error returns with nothing sent.
TEST_F(LibraryTest, RequestPatternChecksIdOpenStateArgumentsAndCall) {
    VEXA_FIRM_VERSION_BLOCK block{};
    auto noCheck = [](VEXA_FIRM_VERSION_BLOCK&) { return QorResult{QOR_OK}; };
    EXPECT_EQ(lib->request(3, IOCTL_VEXA_GET_FIRM_VERSION, block, noCheck), QOR_ERR_ID);
    std::int16_t id = 0;
    ASSERT_EQ(lib->init("QOR000", &id), QOR_OK);
    EXPECT_EQ(lib->request(id + 0x8000, IOCTL_VEXA_GET_FIRM_VERSION, block, noCheck), QOR_ERR_ID);
    EXPECT_EQ(lib->request(id, IOCTL_VEXA_GET_FIRM_VERSION, block,
                           [](VEXA_FIRM_VERSION_BLOCK&) { return QorResult{QOR_ERR_BUFFER}; }),
              QOR_ERR_BUFFER);
    EXPECT_EQ(count(IOCTL_VEXA_GET_FIRM_VERSION), 0);
    // The scripted driver result is returned as it is, even though the block's result was set to
    // 1234 beforehand.
    sys.devices.resultFor[IOCTL_VEXA_GET_FIRM_VERSION] = QOR_ERR_RESUMED;
    block.result = 1234;  // the helper clears it before sending
    EXPECT_EQ(lib->request(id, IOCTL_VEXA_GET_FIRM_VERSION, block, noCheck), QOR_ERR_RESUMED);
    sys.devices.resultFor.clear();
    EXPECT_EQ(lib->request(id, IOCTL_VEXA_GET_FIRM_VERSION, block, noCheck), QOR_OK);
    sys.devices.failingCodes.insert(IOCTL_VEXA_GET_FIRM_VERSION);
    EXPECT_EQ(lib->request(id, IOCTL_VEXA_GET_FIRM_VERSION, block, noCheck), QOR_ERR_DRIVER_CALL);
    EXPECT_EQ(sys.mutexDepth, 0);
}

// Only the low 16 bits of the index count: 0x10000 acts as 0 and -1 as 0xFFFF, past the two
// boards. The model name comes from FakeDevices::modelName.
TEST_F(LibraryTest, QueryDeviceNameListsBoardsWithModelNames) {
    char name[100], model[100];
    ASSERT_EQ(lib->queryDeviceName(0, name, model), QOR_OK);
    EXPECT_STREQ(name, "QOR000");
    EXPECT_STREQ(model, "Q4M6-R03");
    ASSERT_EQ(lib->queryDeviceName(1, name, model), QOR_OK);
    EXPECT_STREQ(name, "QOR001");
    EXPECT_EQ(lib->queryDeviceName(2, name, model), QOR_ERR_NO_MORE_DEVICE);
    EXPECT_EQ(lib->queryDeviceName(0x10000, name, model), QOR_OK);  // low 16 bits
    EXPECT_EQ(lib->queryDeviceName(-1, name, model), QOR_ERR_NO_MORE_DEVICE);
    EXPECT_EQ(lib->queryDeviceName(0, nullptr, model), QOR_ERR_BUFFER);
    EXPECT_EQ(lib->queryDeviceName(0, name, nullptr), QOR_ERR_BUFFER);
    EXPECT_TRUE(sys.devices.openHandles.empty());
    EXPECT_TRUE(lib->tableLoaded());
}

// One table load per call, one presence probe per board, and the chosen board opened
// from that table.
TEST_F(LibraryTest, QueryDeviceNameLoadsTheTableOnce) {
    char name[100], model[100];
    ASSERT_EQ(lib->queryDeviceName(1, name, model), QOR_OK);
    // Two presence probes of the load plus one open of QOR001 to read its model.
    EXPECT_EQ(sys.devices.opens, 2 + 1);
    ASSERT_EQ(lib->queryDeviceName(0, name, model), QOR_OK);
    EXPECT_EQ(sys.devices.opens, 2 + 1 + 1);  // loaded for good by the first open
}

// QOR000, already held here, is queried on its existing open with no new init. For QOR001 an
// in-use init still fills the name, while a resumed init or a failed name query reports no device.
TEST_F(LibraryTest, QueryDeviceNameWhileHeldHereOrElsewhere) {
    std::int16_t id = 0;
    ASSERT_EQ(lib->init("QOR000", &id), QOR_OK);
    char name[100], model[100];
    ASSERT_EQ(lib->queryDeviceName(0, name, model), QOR_OK);
    EXPECT_EQ(slot(0).refCount, 1u);
    EXPECT_TRUE(slot(0).open());
    EXPECT_EQ(count(IOCTL_VEXA_INIT), 1);

    sys.devices.resultFor[IOCTL_VEXA_INIT] = QOR_ERR_IN_USE;
    std::strcpy(name, "-");
    EXPECT_EQ(lib->queryDeviceName(1, name, model), QOR_ERR_IN_USE);
    EXPECT_STREQ(name, "QOR001");
    sys.devices.resultFor[IOCTL_VEXA_INIT] = QOR_ERR_RESUMED;
    EXPECT_EQ(lib->queryDeviceName(1, name, model), QOR_ERR_NO_MORE_DEVICE);
    sys.devices.resultFor.clear();
    sys.files.files[FakeFiles::kDriver].version = "2, 0, 0, 0";
    EXPECT_EQ(lib->queryDeviceName(1, name, model), QOR_ERR_VERSION_MISMATCH);
    sys.files.files[FakeFiles::kDriver].version = "1, 1, 0, 0";
    sys.devices.resultFor[IOCTL_VEXA_QUERY_DEVICE_NAME] = QOR_ERR_RESUMED;
    EXPECT_EQ(lib->queryDeviceName(1, name, model), QOR_ERR_NO_MORE_DEVICE);
    EXPECT_FALSE(slot(1).open());
}

// QOR000 was initialised twice but is one open slot, so unloading sends one exit per open slot:
// two in all.
TEST_F(LibraryTest, DetachClosesEveryOpenSlotWithExit) {
    std::int16_t id = 0;
    ASSERT_EQ(lib->init("QOR000", &id), QOR_OK);
    ASSERT_EQ(lib->init("QOR000", &id), QOR_OK);
    ASSERT_EQ(lib->init("QOR001", &id), QOR_OK);
    EXPECT_TRUE(lib->detach(Library::Detach::kUnload));
    EXPECT_EQ(count(IOCTL_VEXA_EXIT), 2);
    EXPECT_TRUE(sys.devices.openHandles.empty());
    EXPECT_FALSE(slot(0).open());
    EXPECT_FALSE(slot(1).open());
}

// Every code with its English and Japanese text; the remapped and unused numbers.
TEST(ErrorString, EveryCodeInBothLanguages) {
    struct Case {
        std::int32_t code;
        const char* english;
        const char* japanese;
    } cases[] = {
#include "error_texts.inc"
    };
    testing::FakeText text;
    char buffer[QOR_ERROR_TEXT_SIZE];
    for (const Case& c : cases) {
        text.language = TextLanguage::English;
        ASSERT_EQ(errorString(text, c.code, buffer), QOR_OK);
        EXPECT_STREQ(buffer, c.english) << c.code;
        text.language = TextLanguage::Japanese;
        ASSERT_EQ(errorString(text, c.code, buffer), QOR_OK);
        EXPECT_STREQ(buffer, c.japanese) << c.code;
    }
    // A null buffer is refused whatever the language.
    EXPECT_EQ(errorString(text, 0, nullptr), QOR_ERR_BUFFER);
    // Code 25006 is shown with text number 25008. storedText with 25006 itself still returns its
    // own text.
    EXPECT_EQ(textNumberFor(25006), 25008u);
    EXPECT_EQ(storedText(25006, TextLanguage::English),
              "Input change interrupt monitoring logic is outside the set range");
}

}  // namespace
}  // namespace vexa::dll
