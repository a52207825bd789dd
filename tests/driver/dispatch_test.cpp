// Dispatch rules: unknown codes, short buffers, DeviceState, the answers of a device
// with no board behind it, the sender check of process identifiers, open/close counting.
#include <cstring>
#include <set>

#include "driver/dispatch.h"
#include "driver/result_codes.h"
#include "platform/kernel/request_ledger.h"
#include "tests/driver/driver_fixture.h"

namespace vexa::driver::test {
namespace {

using kernel::Status;

class DispatchTest : public DriverFixture {
protected:
    void SetUp() override {
        DriverFixture::SetUp();
        top = startedDevice();
        ASSERT_NE(top, nullptr);
        ASSERT_EQ(open(top, a), Status::Success);
    }
    void TearDown() override {
        close(top, a);
        DriverFixture::TearDown();
    }

    kernel::DeviceObject* top = nullptr;
    Client a{1001, {1}};
};

TEST_F(DispatchTest, UnknownAndUnassignedCodesSucceedWithNoBytesAndBlockUntouched) {
    const std::vector<std::uint8_t> pattern(64, 0xAB);
    for (std::uint32_t code :
         {VEXA_CTL_CODE(0x80E), VEXA_CTL_CODE(0x813), VEXA_CTL_CODE(0x81D), VEXA_CTL_CODE(0x820),
          VEXA_CTL_CODE(0x822), VEXA_CTL_CODE(0x824), 0x00222000u + 1, 0x12345678u}) {
        SCOPED_TRACE(code);
        const Outcome o = sendRaw(top, a, code, pattern, 64).outcome();
        EXPECT_TRUE(o.finished);
        EXPECT_EQ(o.status, Status::Success);
        EXPECT_EQ(o.information, 0u);
        EXPECT_EQ(o.buffer, pattern);
    }
}

// Every served code with an input or output buffer one byte short: BufferTooSmall, no
// bytes, the block as sent, and no handler ran (an INIT would have registered).
TEST_F(DispatchTest, ShortBuffersAreRejectedBeforeAnyHandler) {
#define X(name, block)                                                                \
    {                                                                                 \
        SCOPED_TRACE(#name);                                                          \
        std::vector<std::uint8_t> in(sizeof(block), 0x11);                            \
        std::memcpy(in.data(), &a.pid, sizeof a.pid);                                 \
        for (auto [inLen, outLen] :                                                   \
             {std::pair<std::size_t, std::size_t>{sizeof(block) - 1, sizeof(block)},  \
              {sizeof(block), sizeof(block) - 1}}) {                                  \
            const Outcome o =                                                         \
                sendRaw(top, a, name, std::span(in.data(), inLen), outLen).outcome(); \
            EXPECT_TRUE(o.finished);                                                  \
            EXPECT_EQ(o.status, Status::BufferTooSmall);                              \
            EXPECT_EQ(o.information, 0u);                                             \
            EXPECT_EQ(std::memcmp(o.buffer.data(), in.data(), inLen), 0);             \
        }                                                                             \
    }
    VEXA_IOCTL_CODES(X)
#undef X
    kernel::SpinLockGuard guard(record(top).deviceLock);
    for (const ProcessSlot& slot : record(top).slots) {
        EXPECT_EQ(slot.processId, 0u);
    }
}

// A nonzero DeviceState is the answer of every request that checks it, with the rest of
// the block as sent; the five that do not check it answer normally.
TEST_F(DispatchTest, DeviceStateShortCircuitsTheRequestsThatCheckIt) {
    ASSERT_EQ(init(top, a), QOR_OK);
    record(top).deviceState.store(kStateNoInterrupt);
    const std::set<std::uint32_t> unchecked = {IOCTL_VEXA_EXIT, IOCTL_VEXA_RESET_DEVICE,
                                               IOCTL_VEXA_WAIT_EVENT, IOCTL_VEXA_GET_INPUT_CHANGE,
                                               IOCTL_VEXA_GET_ERROR_CHANGE};
    for (std::uint32_t code = 0x222000; code <= 0x22208c; code += 4) {
        const Route* route = findRoute(code);
        if (route == nullptr || unchecked.count(code) || code == IOCTL_VEXA_INIT)
            continue;
        SCOPED_TRACE(code);
        std::vector<std::uint8_t> in(route->blockSize, 0x5C);
        std::memset(in.data() + route->resultOffset, 0, 4);
        const Outcome o = sendRaw(top, a, code, in, route->blockSize).outcome();
        EXPECT_EQ(o.status, Status::Success);
        EXPECT_EQ(o.information, route->blockSize);
        std::vector<std::uint8_t> expected = in;
        const std::uint32_t two = kStateNoInterrupt;
        std::memcpy(expected.data() + route->resultOffset, &two, 4);
        EXPECT_EQ(o.buffer, expected);
    }
    // INIT answers any DeviceState but 7 as it is.
    EXPECT_EQ(init(top, a), 2u);
    // RESET_DEVICE does not check it and clears it.
    VEXA_PROCESS_BLOCK reset{a.pid, 0};
    EXPECT_EQ(call(top, a, IOCTL_VEXA_RESET_DEVICE, reset).result, QOR_OK);
    EXPECT_EQ(record(top).deviceState.load(), kStateOk);
}

TEST_F(DispatchTest, ResumedStateIsClearedByInitOnly) {
    record(top).deviceState.store(kStateResumed);
    VEXA_RAW_DATA_BLOCK raw{};
    for (auto& w : raw.word)
        w = 0x1234;
    const VEXA_RAW_DATA_BLOCK back = call(top, a, IOCTL_VEXA_READ_RAW_DATA, raw);
    EXPECT_EQ(back.result, 7u);
    EXPECT_EQ(std::memcmp(back.word, raw.word, sizeof raw.word), 0);
    EXPECT_EQ(init(top, a), QOR_OK);
    EXPECT_EQ(record(top).deviceState.load(), kStateOk);
    VEXA_DEVICE_NAME_BLOCK name{};
    EXPECT_EQ(call(top, a, IOCTL_VEXA_QUERY_DEVICE_NAME, name).result, QOR_OK);
}

// What each board-facing request answers on a device that has no board behind it.
TEST_F(DispatchTest, RequestsWithoutABoardAnswerNotInitialisedOrAbsentSlave) {
    ASSERT_EQ(init(top, a), QOR_OK);
    const auto data = [&](std::int16_t op, std::int16_t count, std::int16_t id) {
        VEXA_DATA_BLOCK b{};
        b.operation = op;
        b.count = count;
        b.slaveId[0] = id;
        return call(top, a, IOCTL_VEXA_DATA, b).result;
    };
    EXPECT_EQ(data(0, 1, 0x200), QOR_ERR_SLAVE_ID);
    EXPECT_EQ(data(3, 1, 0x000), QOR_ERR_SLAVE_ID);  // IDs are checked before the operation
    EXPECT_EQ(data(0, 0, 0x200), QOR_OK);
    EXPECT_EQ(data(0, 129, 0x200), QOR_ERR_SLAVE_COUNT);
    EXPECT_EQ(data(1, 1, 0x100), QOR_ERR_SLAVE_ID);

    const auto slaveInfo = [&](std::int16_t mode) {
        VEXA_SLAVE_INFO_BLOCK b{};
        b.count = 77;
        b.mode = mode;
        const auto back = call(top, a, IOCTL_VEXA_GET_SLAVE_INFO, b);
        EXPECT_EQ(back.count, 77);  // untouched on failure
        return back.result;
    };
    EXPECT_EQ(slaveInfo(0), QOR_ERR_BUFFER);
    EXPECT_EQ(slaveInfo(1), QOR_ERR_BUFFER);
    EXPECT_EQ(slaveInfo(7), QOR_ERR_AUTO_ADDRESS);
    EXPECT_EQ(slaveInfo(-1), QOR_ERR_AUTO_ADDRESS);

    EXPECT_EQ(call(top, a, IOCTL_VEXA_GET_SLAVE_NET_INFO, VEXA_NET_INFO_BLOCK{0x201, {}, 0}).result,
              QOR_ERR_SLAVE_ID);
    for (std::uint32_t code : {IOCTL_VEXA_READ_SLAVE_PARAM, IOCTL_VEXA_WRITE_SLAVE_PARAM}) {
        EXPECT_EQ(call(top, a, code, VEXA_SLAVE_PARAM_BLOCK{0x001, 20, 0, 0, 0}).result,
                  QOR_ERR_SLAVE_ID);
    }
    EXPECT_EQ(
        call(top, a, IOCTL_VEXA_REMOTE_ID_CHANGE, VEXA_ID_CHANGE_BLOCK{0x001, 0x002, 0}).result,
        QOR_ERR_SLAVE_ID);

    VEXA_NOTIFY_INPUT_BLOCK notify{0x200, 0, 4, 0, a.pid, 0};
    EXPECT_EQ(call(top, a, IOCTL_VEXA_NOTIFY_INPUT_CHANGE, notify).result, QOR_ERR_CHANGE_LOGIC);
    notify.kind = -1;
    EXPECT_EQ(call(top, a, IOCTL_VEXA_NOTIFY_INPUT_CHANGE, notify).result, QOR_ERR_CHANGE_LOGIC);
    notify.kind = 1;
    EXPECT_EQ(call(top, a, IOCTL_VEXA_NOTIFY_INPUT_CHANGE, notify).result, QOR_ERR_SLAVE_ID);

    for (std::uint16_t mode : {2, 0xFFFF}) {
        EXPECT_EQ(
            call(top, a, IOCTL_VEXA_NOTIFY_ERROR_STATUS, VEXA_NOTIFY_ERROR_BLOCK{a.pid, mode, 0, 0})
                .result,
            QOR_ERR_MASK);
    }
    EXPECT_EQ(call(top, a, IOCTL_VEXA_NOTIFY_ERROR_STATUS, VEXA_NOTIFY_ERROR_BLOCK{a.pid, 0, 0, 0})
                  .result,
              QOR_OK);

    EXPECT_EQ(call(top, a, IOCTL_VEXA_WDT_ENABLE, VEXA_WDT_BLOCK{2, 0, 0}).result,
              QOR_ERR_WDT_SETTING);
    EXPECT_EQ(call(top, a, IOCTL_VEXA_WDT_ENABLE, VEXA_WDT_BLOCK{1, 10, 0}).result, QOR_ERR_BUFFER);

    const auto setInit = [&](VEXA_INIT_MODE_BLOCK b) {
        return call(top, a, IOCTL_VEXA_SET_INIT_MODE, b).result;
    };
    EXPECT_EQ(setInit({4, 2, 0, 0, 0, 0, 0}), QOR_ERR_POINTS);  // the first failing check wins
    EXPECT_EQ(setInit({0, 0, 17, 0, 0, 0, 0}), QOR_ERR_CHECK_MODE);
    EXPECT_EQ(setInit({0, 0, 0, 0, -1, 0, 0}), QOR_ERR_WDT_OUTPUT);
    EXPECT_EQ(setInit({3, 1, 16, 1, 1, 0, 0}), QOR_ERR_BUFFER);

    VEXA_INIT_MODE_BLOCK modes{9, 9, 9, 9, 9, 0, 0};
    const auto gotModes = call(top, a, IOCTL_VEXA_GET_INIT_MODE, modes);
    EXPECT_EQ(gotModes.result, QOR_ERR_BUFFER);
    EXPECT_EQ(gotModes.points, 9);

    VEXA_FIRM_DATA_BLOCK firm{};
    firm.length = 1024;
    EXPECT_EQ(call(top, a, IOCTL_VEXA_FIRM_WRITE, firm).result, QOR_ERR_FIRM_DATA);
    firm.length = 0;
    EXPECT_EQ(call(top, a, IOCTL_VEXA_FIRM_WRITE, firm).result, QOR_ERR_FIRM_DATA);
    firm.length = 4;
    std::memcpy(firm.text, "ABC\n", 4);
    const auto firmBack = call(top, a, IOCTL_VEXA_FIRM_WRITE, firm);
    EXPECT_EQ(firmBack.result, QOR_ERR_BUFFER);
    EXPECT_EQ(firmBack.text[3], '\n');  // not edited when nothing is sent

    for (std::uint32_t code : {IOCTL_VEXA_CPU_RESET, IOCTL_VEXA_SET_FIRM_UPDATE_MODE}) {
        EXPECT_EQ(call(top, a, code, VEXA_RESULT_BLOCK{0}).result, QOR_ERR_BUFFER);
    }
    EXPECT_EQ(call(top, a, IOCTL_VEXA_GET_FIRM_VERSION, VEXA_FIRM_VERSION_BLOCK{}).result,
              QOR_ERR_BUFFER);
    for (std::uint32_t code : {IOCTL_VEXA_READ_RAW_DATA, IOCTL_VEXA_ECHO_BACK_RAW_DATA}) {
        EXPECT_EQ(call(top, a, code, VEXA_RAW_DATA_BLOCK{}).result, QOR_ERR_BUFFER);
    }

    VEXA_DEVICE_NAME_BLOCK name;
    std::memset(&name, 0x7F, sizeof name);
    name.result = 0;
    const auto gotName = call(top, a, IOCTL_VEXA_QUERY_DEVICE_NAME, name);
    EXPECT_EQ(gotName.result, QOR_OK);
    EXPECT_EQ(gotName.modelName[0], 0);  // no board record matched yet
}

TEST_F(DispatchTest, ErrorStatusListsTheAccumulatedTable) {
    {
        kernel::SpinLockGuard guard(record(top).deviceLock);
        record(top).statusLow[0x12] = 0x14;
        record(top).statusHigh[0x05] = 0x08;
        record(top).masterFlags = 0x10000001;
    }
    VEXA_ERROR_STATUS_BLOCK status;
    std::memset(&status, 0x66, sizeof status);
    status.refresh = 0;
    status.result = 0;
    const auto got = call(top, a, IOCTL_VEXA_GET_ERROR_STATUS, status);
    EXPECT_EQ(got.result, QOR_OK);
    EXPECT_EQ(got.masterFlags, 0x10000001u);
    ASSERT_EQ(got.count, 2);
    EXPECT_EQ(got.slaveId[0], 0x12);
    EXPECT_EQ(got.status[0], 0x04u);  // bit 4 cleared without a refresh
    EXPECT_EQ(got.slaveId[1], 0x205);
    EXPECT_EQ(got.status[1], 0x08u);
    EXPECT_EQ(got.slaveId[2], 0);  // the rest of the block cleared
    EXPECT_EQ(got.reserved, 0);

    EXPECT_EQ(call(top, a, IOCTL_VEXA_RESET_ERROR_STATUS, VEXA_RESULT_BLOCK{0}).result, QOR_OK);
    EXPECT_EQ(call(top, a, IOCTL_VEXA_GET_ERROR_STATUS, VEXA_ERROR_STATUS_BLOCK{}).count, 0);
}

// The block's process identifier must be the sender's own: another process's
// identifier reads as unregistered and changes nothing.
TEST_F(DispatchTest, ABlockNamingAnotherProcessIsAnsweredAsUnregistered) {
    Client b{2002, {2}};
    ASSERT_EQ(open(top, b), Status::Success);
    ASSERT_EQ(init(top, a), QOR_OK);

    EXPECT_EQ(init(top, b, a.pid + 7), QOR_ERR_NO_PROCESS);  // registers nothing
    EXPECT_EQ(init(top, b, 0), QOR_OK);                      // its own identifier works
    EXPECT_EQ(exit(top, b, a.pid), QOR_ERR_NO_PROCESS);      // a stays registered
    EXPECT_EQ(call(top, b, IOCTL_VEXA_NOTIFY_ERROR_STATUS, VEXA_NOTIFY_ERROR_BLOCK{a.pid, 0, 0, 0})
                  .result,
              QOR_ERR_NO_PROCESS);
    EXPECT_EQ(
        call(top, b, IOCTL_VEXA_GET_ERROR_CHANGE, VEXA_ERROR_CHANGE_BLOCK{0, a.pid, 0}).result,
        QOR_ERR_NO_PROCESS);
    EXPECT_EQ(call(top, b, IOCTL_VEXA_RESET_DEVICE, VEXA_PROCESS_BLOCK{a.pid, 0}).result,
              QOR_ERR_NO_PROCESS);
    auto change = std::make_unique<VEXA_INPUT_CHANGE_BLOCK>();
    change->processId = a.pid;
    EXPECT_EQ(call(top, b, IOCTL_VEXA_GET_INPUT_CHANGE, *change).result, QOR_ERR_NO_PROCESS);
    // A wait for another process completes at once.
    const Outcome w = wait(top, b, a.pid).outcome();
    EXPECT_TRUE(w.finished);
    EXPECT_EQ(w.status, Status::Success);

    {
        kernel::SpinLockGuard guard(record(top).deviceLock);
        EXPECT_EQ(record(top).slots[0].processId, a.pid);
        EXPECT_EQ(record(top).slots[1].processId, b.pid);
        EXPECT_EQ(record(top).slots[2].processId, 0u);
    }
    close(top, b);
}

TEST_F(DispatchTest, FetchesHandOverRecordsAndErrorChangeOnce) {
    ASSERT_EQ(init(top, a), QOR_OK);
    {
        kernel::SpinLockGuard guard(record(top).deviceLock);
        ProcessSlot& slot = record(top).slots[0];
        slot.notifications = std::make_unique<InputNotifications>();
        slot.recordCount = 2;
        slot.notifications->records[0] = {3, 0, Edge::Rising};
        slot.notifications->records[1] = {3, 0, Edge::Falling};
        slot.errorChange = 1;
    }
    auto block = std::make_unique<VEXA_INPUT_CHANGE_BLOCK>();
    std::memset(block.get(), 0x33, sizeof *block);
    block->processId = a.pid;
    block->result = 0;
    Sent sent = send(top, a, IOCTL_VEXA_GET_INPUT_CHANGE, *block);
    const auto* got =
        reinterpret_cast<const VEXA_INPUT_CHANGE_BLOCK*>(sent.request->systemBuffer());
    EXPECT_EQ(got->result, QOR_OK);
    EXPECT_EQ(got->count, 2);
    EXPECT_EQ(got->rising[0][3], 1u);
    EXPECT_EQ(got->falling[1][3], 1u);
    EXPECT_EQ(got->rising[5][0], 0u);
    EXPECT_EQ(got->processId, 0u);
    EXPECT_EQ(got->zero1, 0u);
    EXPECT_EQ(got->zero2, 0u);
    EXPECT_EQ(call(top, a, IOCTL_VEXA_GET_INPUT_CHANGE, *block).count, 0);

    EXPECT_EQ(
        call(top, a, IOCTL_VEXA_GET_ERROR_CHANGE, VEXA_ERROR_CHANGE_BLOCK{7, a.pid, 0}).changed,
        1u);
    EXPECT_EQ(
        call(top, a, IOCTL_VEXA_GET_ERROR_CHANGE, VEXA_ERROR_CHANGE_BLOCK{7, a.pid, 0}).changed,
        0u);
}

TEST_F(DispatchTest, ResetDeviceIsRefusedWhileAnotherProcessHasPointsRegistered) {
    Client b{2002, {2}};
    ASSERT_EQ(open(top, b), Status::Success);
    ASSERT_EQ(init(top, a), QOR_OK);
    ASSERT_EQ(init(top, b), QOR_OK);
    {
        kernel::SpinLockGuard guard(record(top).deviceLock);
        record(top).slots[1].registrationMask[2] = 0xFFFE;
        record(top).slots[1].errorNotificationOn = 1;
        record(top).slots[0].registrationMask[0] = 0x7FFF;
        record(top).slots[0].notifications = std::make_unique<InputNotifications>();
        record(top).slots[0].notifications->kinds[15] = 3;
        record(top).slots[0].errorNotificationOn = 1;
    }
    record(top).deviceState.store(kStateResumed);
    EXPECT_EQ(call(top, a, IOCTL_VEXA_RESET_DEVICE, VEXA_PROCESS_BLOCK{a.pid, 0}).result,
              QOR_ERR_IN_USE);
    EXPECT_EQ(record(top).deviceState.load(), kStateResumed);  // nothing changed
    {
        kernel::SpinLockGuard guard(record(top).deviceLock);
        record(top).slots[1].registrationMask[2] = 0xFFFF;  // only error notification left
    }
    EXPECT_EQ(call(top, a, IOCTL_VEXA_RESET_DEVICE, VEXA_PROCESS_BLOCK{a.pid, 0}).result, QOR_OK);
    EXPECT_EQ(record(top).deviceState.load(), kStateOk);
    {
        kernel::SpinLockGuard guard(record(top).deviceLock);
        const ProcessSlot& slot = record(top).slots[0];
        EXPECT_EQ(slot.registrationMask[0], 0xFFFF);
        EXPECT_EQ(slot.notifications, nullptr);
        EXPECT_EQ(slot.processId, a.pid);
        EXPECT_EQ(slot.errorNotificationOn, 1);  // kept
    }
    close(top, b);
}

TEST_F(DispatchTest, OpenCountFollowsCountedHandlesOnly) {
    ASSERT_EQ(init(top, a), QOR_OK);
    // A handle opened while a start-up failure is set is not counted, and its close must
    // not take the count of a counted handle.
    record(top).deviceState.store(kStateRegistryWrite);
    Client b{2002, {2}};
    ASSERT_EQ(open(top, b), Status::Success);
    {
        kernel::SpinLockGuard guard(record(top).deviceLock);
        EXPECT_EQ(record(top).openCount, 1);
        record(top).slots[0].registrationMask[1] = 0x0FFF;
    }
    close(top, b);
    {
        kernel::SpinLockGuard guard(record(top).deviceLock);
        EXPECT_EQ(record(top).openCount, 1);
        EXPECT_EQ(record(top).slots[0].registrationMask[1], 0x0FFF);
    }
    record(top).deviceState.store(kStateOk);

    // The last close unregisters every point and masks every word; the process of that
    // handle had no other handle open, so its slot is freed too.
    close(top, a);
    kernel::SpinLockGuard guard(record(top).deviceLock);
    EXPECT_EQ(record(top).openCount, 0);
    EXPECT_EQ(record(top).slots[0].registrationMask[1], 0xFFFF);
    EXPECT_EQ(record(top).slots[0].processId, 0u);
}

// A process that ended without IOCTL_VEXA_EXIT (killed) loses its slot, and its wait
// ends, as its last handle on the device closes, while other processes keep the
// device open; a process with a second handle open keeps its slot.
TEST_F(DispatchTest, ClosingAProcesssLastHandleFreesItsSlot) {
    // The Close below comes while a wait of its handle is still pending, which the
    // host never sends (it cancels a handle's requests first); the driver must
    // still free the slot. The request ledger, which stops a debug build at such a
    // Close, only counts it here.
    const kernel::ScopedLedgerMode ledgerCounts(kernel::LedgerMode::Count);
    Client killed{2002, {2}};
    Client second{2002, {3}};
    Client other{3003, {4}};
    for (Client* c : {&killed, &second, &other}) {
        ASSERT_EQ(open(top, *c), Status::Success);
    }
    ASSERT_EQ(init(top, a), QOR_OK);
    ASSERT_EQ(init(top, killed), QOR_OK);
    ASSERT_EQ(init(top, other), QOR_OK);
    Sent pending = wait(top, killed);
    ASSERT_FALSE(pending.request->isFinished());

    close(top, killed);  // its process still has `second` open
    {
        kernel::SpinLockGuard guard(record(top).deviceLock);
        EXPECT_EQ(record(top).slots[1].processId, killed.pid);
        EXPECT_EQ(record(top).openCount, 3);
    }
    EXPECT_FALSE(pending.request->isFinished());
    close(top, second);
    EXPECT_EQ(pending.outcome().status, Status::Success);
    {
        kernel::SpinLockGuard guard(record(top).deviceLock);
        EXPECT_EQ(record(top).slots[0].processId, a.pid);
        EXPECT_EQ(record(top).slots[1].processId, 0u);
        EXPECT_EQ(record(top).slots[2].processId, other.pid);
        EXPECT_EQ(record(top).openCount, 2);
    }
    close(top, other);
}

}  // namespace
}  // namespace vexa::driver::test
