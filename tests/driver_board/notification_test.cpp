// Input-change and error-status notification through the driver's requests, with the
// simulator's interrupts: change records, input-change masks, error notification,
// the collection step and the pending wait.
#include <gtest/gtest.h>

#include "driver/hardware_context.h"
#include "driver/process_table.h"
#include "tests/driver_board/device_fixture.h"

namespace vexa::driver::test {
namespace {

using board::SlaveFault;
using FE = FetchedEdge;

constexpr int kNone = 0, kRising = 1, kFalling = 2, kBoth = 3;

class NotificationTest : public DeviceOnBoardFixture {
protected:
    void SetUp() override {
        DeviceOnBoardFixture::SetUp();
        startDevice(board::demoBus());
    }
    bool slotHasNotificationState(const Client& c) {
        return withRecord([&](DeviceRecord& d) NO_THREAD_SAFETY_ANALYSIS {
            const ProcessSlot* slot = findSlot(d, c.pid);
            return slot != nullptr && slot->notifications != nullptr;
        });
    }
    std::uint16_t upperMask() {
        return withRecord([](DeviceRecord& d)
                              NO_THREAD_SAFETY_ANALYSIS { return d.hardware.upperMask; });
    }
};

// A point goes 0 -> 1 -> 0 under each kind: one record per wanted edge, in order.
TEST_F(NotificationTest, EachWantedEdgeTakesARecordOfItsOwn) {
    Client& a = client(1001);
    struct Case {
        int kind;
        std::vector<FE> edges;
    } cases[] = {
        {kRising, {{0x205, 0, true}}},
        {kFalling, {{0x205, 0, false}}},
        {kBoth, {{0x205, 0, true}, {0x205, 0, false}}},
        {kNone, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        ASSERT_EQ(notify(a, 0x205, 0, c.kind), QOR_OK);
        setInput(0x205, 1);
        setInput(0x205, 0);
        EXPECT_EQ(fetch(a), c.edges);
    }
}

TEST_F(NotificationTest, EdgesOfOneInterruptAreRecordedInBitOrder) {
    Client& a = client(1001);
    // Image points 5 + 3 and 5 + 1 of word 0, registered in the opposite order, and
    // image point 2 (slave 0x200) below them.
    ASSERT_EQ(notify(a, 0x205, 3, kRising), QOR_OK);
    ASSERT_EQ(notify(a, 0x205, 1, kRising), QOR_OK);
    ASSERT_EQ(notify(a, 0x200, 2, kRising), QOR_OK);
    ASSERT_TRUE(board_->setInput(0x205, 0b1010).ok());
    ASSERT_TRUE(board_->setInput(0x200, 0b0100).ok());
    runBoard();
    EXPECT_EQ(fetch(a), (std::vector<FE>{{0x200, 2, true}, {0x205, 1, true}, {0x205, 3, true}}));
}

// Edges are found by comparing the input word with the one the last service saw: a
// word that goes 0 -> 1 -> 0 in two bus cycles before the interrupt is serviced
// shows no edge at all. So whoever makes inputs change (the host's `sim set-input`)
// lets the service run between two changes of a watched word.
TEST_F(NotificationTest, ChangesCarriedBeforeTheServiceMerge) {
    Client& a = client(1001);
    ASSERT_EQ(notify(a, 0x205, 0, kBoth), QOR_OK);
    ASSERT_TRUE(board_->setInput(0x205, 1).ok());
    clock_.advance(20'000'000);
    board_->advanceTo(clock_.nowNanoseconds());  // carried; not serviced yet
    setInput(0x205, 0);                          // carried, then serviced
    EXPECT_EQ(fetch(a), std::vector<FE>{});
    setInput(0x205, 1);
    setInput(0x205, 0);
    EXPECT_EQ(fetch(a), (std::vector<FE>{{0x205, 0, true}, {0x205, 0, false}}));
}

// A process's table holds 100 edges; further ones are dropped until it fetches, and
// the next edge then lands in record 0. Another process is not held back.
TEST_F(NotificationTest, HundredRecordsThenTheNextFetchStartsAtRecordZero) {
    Client& a = client(1001);
    Client& b = client(1002);
    ASSERT_EQ(notify(a, 0x200, 0, kBoth), QOR_OK);
    ASSERT_EQ(notify(b, 0x200, 0, kRising), QOR_OK);
    for (int i = 1; i <= 102; ++i) {
        setInput(0x200, i % 2);
    }
    std::vector<FE> expected;
    for (int i = 1; i <= 100; ++i) {
        expected.push_back({0x200, 0, i % 2 == 1});
    }
    EXPECT_EQ(fetch(a), expected);
    EXPECT_EQ(fetch(b).size(), 51u);  // every rising edge of the 102
    setInput(0x200, 1);
    EXPECT_EQ(fetch(a), (std::vector<FE>{{0x200, 0, true}}));
}

// Image point 5 belongs to 0x205 until the driver's directory no longer lists it; then
// no input slave owns it and its edge is not recorded. A point registered under the
// output-side ID of a mixed slave is recorded under its input-side ID.
TEST_F(NotificationTest, EdgesAreRecordedUnderTheOwningInputSlaveOnly) {
    Client& a = client(1001);
    ASSERT_EQ(notify(a, 0x030, 1, kRising), QOR_OK);  // mixed 0x030 / 0x230
    setInput(0x230, 0b10);
    EXPECT_EQ(fetch(a), (std::vector<FE>{{0x230, 1, true}}));

    ASSERT_EQ(notify(a, 0x205, 0, kRising), QOR_OK);
    withRecord([](DeviceRecord& d) NO_THREAD_SAFETY_ANALYSIS {
        setDirectoryAddress(d.hardware, hw::slaveSlot(0x205), 0);
    });
    Sent wait = this->wait(top_, a);
    setInput(0x205, 1);
    EXPECT_FALSE(wait.request->isFinished()) << "no news: the record count did not move";
    EXPECT_EQ(fetch(a), std::vector<FE>{});
    EXPECT_EQ(exit(top_, a), QOR_OK);
    EXPECT_TRUE(wait.request->isFinished());
}

// The input-change mask of a word is cleared while any registered process has a point
// of it registered.
TEST_F(NotificationTest, InputWordMasksFollowRegistrationsAcrossProcesses) {
    Client& a = client(1001);
    Client& b = client(1002);
    struct Step {
        Client* who;
        hw::SlaveId id;
        int point;  // image point: (ID & 0xFF) + point
        int kind;
        std::uint16_t mask;
    } steps[] = {
        {&a, 0x205, 0, kRising, 0xFFFE},    // point 5, word 0
        {&a, 0x205, 1, kBoth, 0xFFFE},      // point 6, word 0
        {&a, 0x205, 12, kFalling, 0xFFFC},  // point 17, word 1
        {&b, 0x200, 1, kRising, 0xFFFC},    // point 1, word 0
        {&a, 0x205, 0, kNone, 0xFFFC},      // a still has point 6 of word 0
        {&a, 0x205, 1, kNone, 0xFFFC},      // b still has point 1 of word 0
        {&b, 0x200, 1, kNone, 0xFFFD},      // word 0: nobody
        {&a, 0x205, 12, kNone, 0xFFFF},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(testing::Message() << s.who->pid << " " << s.id << ":" << s.point);
        ASSERT_EQ(notify(*s.who, s.id, s.point, s.kind), QOR_OK);
        EXPECT_EQ(inputChangeMask(), s.mask);
    }
    // Masked again: an input change interrupts no more.
    ASSERT_TRUE(board_->setInput(0x205, 1).ok());
    clock_.advance(20'000'000);
    board_->advanceTo(clock_.nowNanoseconds());
    EXPECT_EQ(kernel::deliverInterrupts(), 0u);
}

// The notification state exists only for a process that registered a point, and goes
// with its registrations; a device record holds no change records of its own.
TEST_F(NotificationTest, NotificationStateExistsOnlyForProcessesThatRegisterPoints) {
    static_assert(sizeof(DeviceRecord) < 32 * 1024, "change records belong to registrants");
    Client& a = client(1001);
    Client& b = client(1002);
    EXPECT_FALSE(slotHasNotificationState(a));
    ASSERT_EQ(notifyErrors(b, 0), QOR_OK);
    ASSERT_EQ(notify(b, 0x205, 0, kNone), QOR_OK);
    EXPECT_FALSE(slotHasNotificationState(b));
    ASSERT_EQ(notify(a, 0x205, 0, kRising), QOR_OK);
    EXPECT_TRUE(slotHasNotificationState(a));
    EXPECT_FALSE(slotHasNotificationState(b));
    withRecord([&](DeviceRecord& d)
                   NO_THREAD_SAFETY_ANALYSIS { clearInputNotifications(d, *findSlot(d, a.pid)); });
    EXPECT_FALSE(slotHasNotificationState(a));
    setInput(0x205, 1);
    EXPECT_EQ(fetch(a), std::vector<FE>{});
}

// Checks in order kind, slave ID, point, process; a refused request touches no table
// and no mask.
TEST_F(NotificationTest, RefusedRegistrationsChangeNothing) {
    Client& a = client(1001);
    Client& stranger = client(1002, false);
    // A driver directory whose 0x2F0 runs past the image end (the board's cannot).
    withRecord([](DeviceRecord& d) NO_THREAD_SAFETY_ANALYSIS {
        setPointCounts(d.hardware, hw::slaveSlot(0x2F0), {20, 0});
    });
    struct Case {
        const char* name;
        const Client* who;
        std::int16_t id, point, kind;
        std::uint32_t result;
    } cases[] = {
        {"kind 4 before the ID", &a, 0x100, 0, 4, QOR_ERR_CHANGE_LOGIC},
        {"kind -1", &a, 0x205, 0, -1, QOR_ERR_CHANGE_LOGIC},
        {"invalid ID before the point", &a, 0x100, -1, 1, QOR_ERR_SLAVE_ID},
        {"absent ID", &a, 0x201, 0, 1, QOR_ERR_SLAVE_ID},
        {"negative ID", &a, -1, 0, 1, QOR_ERR_SLAVE_ID},
        {"negative point", &a, 0x205, -1, 1, QOR_ERR_BIT_NUMBER},
        {"point = input points", &a, 0x200, 4, 1, QOR_ERR_BIT_NUMBER},
        {"no input points", &a, 0x000, 0, 1, QOR_ERR_BIT_NUMBER},
        {"past image point 255", &a, 0x2F0, 17, 1, QOR_ERR_BIT_NUMBER},
        {"past image point 255, kind 0", &a, 0x2F0, 16, 0, QOR_ERR_BIT_NUMBER},
        {"point before the process", &stranger, 0x205, 40, 1, QOR_ERR_BIT_NUMBER},
        {"unregistered process", &stranger, 0x205, 0, 1, QOR_ERR_NO_PROCESS},
    };
    ports_->record(true);
    for (const Case& c : cases) {
        VEXA_NOTIFY_INPUT_BLOCK b{c.id, c.point, c.kind, 0, c.who->pid, 0};
        EXPECT_EQ(request(*c.who, IOCTL_VEXA_NOTIFY_INPUT_CHANGE, b).result, c.result) << c.name;
    }
    // Another process's identifier in the block.
    VEXA_NOTIFY_INPUT_BLOCK other{0x205, 0, 1, 0, a.pid, 0};
    EXPECT_EQ(request(stranger, IOCTL_VEXA_NOTIFY_INPUT_CHANGE, other).result, QOR_ERR_NO_PROCESS);
    EXPECT_TRUE(ports_->log().empty());
    EXPECT_FALSE(slotHasNotificationState(a));
    EXPECT_EQ(inputChangeMask(), 0xFFFF);

    for (std::uint16_t mode : {2, 0xFFFF}) {
        EXPECT_EQ(notifyErrors(a, mode), QOR_ERR_MASK) << mode;
    }
    EXPECT_EQ(notifyErrors(stranger, 0), QOR_ERR_NO_PROCESS);
    EXPECT_EQ(upperMask(), hw::UPPER_MASK_ERRORS_OFF);
    EXPECT_EQ(
        request(stranger, IOCTL_VEXA_GET_ERROR_CHANGE, VEXA_ERROR_CHANGE_BLOCK{7, stranger.pid, 0})
            .result,
        QOR_ERR_NO_PROCESS);
    auto change = std::make_unique<VEXA_INPUT_CHANGE_BLOCK>();
    change->processId = stranger.pid;
    Sent fetched = send(top_, stranger, IOCTL_VEXA_GET_INPUT_CHANGE, *change);
    const auto* back =
        reinterpret_cast<const VEXA_INPUT_CHANGE_BLOCK*>(fetched.request->systemBuffer());
    EXPECT_EQ(back->result, QOR_ERR_NO_PROCESS);
    EXPECT_EQ(back->processId, stranger.pid);  // left as sent
}

// Error notification per process: the error sources stay unmasked while any process
// wants them, and an error interrupt raises the change flag (and completes the wait)
// of those processes only.
TEST_F(NotificationTest, ErrorNotificationOnAndOffAcrossTwoProcesses) {
    Client& a = client(1001);
    Client& b = client(1002);
    ASSERT_EQ(notifyErrors(a, 0), QOR_OK);
    ASSERT_EQ(notifyErrors(b, 0), QOR_OK);
    EXPECT_EQ(upperMask(), hw::UPPER_MASK_ERRORS_ON);
    ASSERT_EQ(notifyErrors(a, 1), QOR_OK);
    EXPECT_EQ(upperMask(), hw::UPPER_MASK_ERRORS_ON);  // b still wants them

    Sent waitA = wait(top_, a);
    Sent waitB = wait(top_, b);
    ASSERT_TRUE(board_->setSlaveFault(0x205, SlaveFault::LowVoltage, true).ok());
    runBoard();
    EXPECT_FALSE(waitA.request->isFinished());
    EXPECT_TRUE(waitB.request->isFinished());
    EXPECT_EQ(errorChange(a), 0u);
    EXPECT_EQ(errorChange(b), 1u);
    EXPECT_EQ(errorChange(b), 0u);  // the fetch cleared it

    ASSERT_EQ(notifyErrors(b, 1), QOR_OK);
    EXPECT_EQ(upperMask(), hw::UPPER_MASK_ERRORS_OFF);
    ASSERT_TRUE(board_->setSlaveFault(0x228, SlaveFault::LowVoltage, true).ok());
    clock_.advance(20'000'000);
    board_->advanceTo(clock_.nowNanoseconds());
    EXPECT_EQ(kernel::deliverInterrupts(), 0u);
    EXPECT_EQ(exit(top_, a), QOR_OK);
    EXPECT_TRUE(waitA.request->isFinished());
}

// The fetch that empties the change flag can race an error interrupt that finds no
// wait queued: the next wait returns at once instead of waiting for another interrupt.
TEST_F(NotificationTest, AWaitReturnsAtOnceWhileOnlyAnErrorChangeWaits) {
    Client& a = client(1001);
    ASSERT_EQ(notifyErrors(a, 0), QOR_OK);
    ASSERT_TRUE(board_->setSlaveFault(0x205, SlaveFault::IoShortCircuit, true).ok());
    runBoard();
    const Outcome now = wait(top_, a).outcome();
    EXPECT_TRUE(now.finished);
    EXPECT_EQ(now.status, kernel::Status::Success);
    EXPECT_EQ(fetch(a), std::vector<FE>{});
    EXPECT_EQ(errorChange(a), 1u);
    Sent later = wait(top_, a);
    EXPECT_FALSE(later.request->isFinished());
    EXPECT_EQ(exit(top_, a), QOR_OK);
    EXPECT_TRUE(later.request->isFinished());
}

TEST_F(NotificationTest, ErrorStatusListsCollectedStatusesWithBit4OnlyWhenRefreshed) {
    Client& a = client(1001);
    ASSERT_TRUE(board_->setSlaveFault(0x205, SlaveFault::LowVoltage, true).ok());
    ASSERT_TRUE(board_->setSlaveFault(0x008, SlaveFault::IdDuplicated, true).ok());
    runBoard();

    // Without a refresh the board has not found the duplicated ID yet.
    VEXA_ERROR_STATUS_BLOCK plain = errorStatus(a, 0);
    EXPECT_EQ(plain.result, QOR_OK);
    ASSERT_EQ(plain.count, 1);
    EXPECT_EQ(plain.slaveId[0], 0x205);
    EXPECT_EQ(plain.status[0], hw::SS_LOW_VOLTAGE);
    EXPECT_EQ(plain.slaveId[1], 0);  // the block was cleared first
    EXPECT_EQ(plain.reserved, 0);
    EXPECT_EQ(plain.masterFlags, 0u);

    VEXA_ERROR_STATUS_BLOCK refreshed = errorStatus(a, 1);
    EXPECT_EQ(refreshed.result, QOR_OK);
    EXPECT_EQ(refreshed.refresh, 1);
    ASSERT_EQ(refreshed.count, 2);
    EXPECT_EQ(refreshed.slaveId[0], 0x008);
    EXPECT_EQ(refreshed.status[0], hw::SS_ID_DUPLICATED);
    EXPECT_EQ(refreshed.slaveId[1], 0x205);

    // The table keeps bit 4; a listing without refresh shows the entry without it.
    plain = errorStatus(a, 0);
    ASSERT_EQ(plain.count, 2);
    EXPECT_EQ(plain.slaveId[0], 0x008);
    EXPECT_EQ(plain.status[0], 0u);
}

// With automatic error recovery the board's statuses follow the faults: once they are
// gone the master reports no slave status, and a collection only adds master flags to
// what was accumulated before. The reset empties the accumulated status.
class RecoveringBusTest : public NotificationTest {
protected:
    void SetUp() override {
        DeviceOnBoardFixture::SetUp();
        board::BusDescription bus = board::demoBus();
        bus.settings[hw::SET_AUTO_RECOVERY] = 1;
        startDevice(bus);
    }
};

TEST_F(RecoveringBusTest, CollectionWithoutSlaveStatusesKeepsWhatWasAccumulated) {
    Client& a = client(1001);
    ASSERT_TRUE(board_->setSlaveFault(0x228, SlaveFault::IoDisconnection, true).ok());
    runBoard();
    ASSERT_EQ(errorStatus(a, 0).count, 1);
    ASSERT_TRUE(board_->setSlaveFault(0x228, SlaveFault::IoDisconnection, false).ok());
    board_->setMasterFault(board::MasterFault::TransmissionPowerLow, true);
    runBoard();
    VEXA_ERROR_STATUS_BLOCK status = errorStatus(a, 0);
    ASSERT_EQ(status.count, 1);
    EXPECT_EQ(status.slaveId[0], 0x228);
    EXPECT_EQ(status.status[0], hw::SS_IO_DISCONNECTION);
    EXPECT_EQ(status.masterFlags, hw::MF_TRANSMISSION_POWER_LOW);

    board_->setMasterFault(board::MasterFault::TransmissionPowerLow, false);
    runBoard();
    EXPECT_EQ(request(a, IOCTL_VEXA_RESET_ERROR_STATUS, VEXA_RESULT_BLOCK{0}).result, QOR_OK);
    status = errorStatus(a, 0);
    EXPECT_EQ(status.count, 0);
    EXPECT_EQ(status.masterFlags, 0u);
}

// The watchdog's expiry is the bus-processor event: it is never masked, runs the
// collection step, sets master flag bit 28 and raises the change flag of the processes
// that want error notification.
TEST_F(NotificationTest, BusProcessorEventAloneRaisesErrorChangeAndFlag28) {
    Client& a = client(1001);
    Client& b = client(1002);
    ASSERT_EQ(notifyErrors(a, 0), QOR_OK);
    kernel::writePort16(kPortBase + hw::PORT_WDT_TIME, 5);
    kernel::writePort16(kPortBase + hw::PORT_WDT_CONTROL, hw::WDT_ON);
    runBoard();
    EXPECT_EQ(errorChange(a), 1u);
    EXPECT_EQ(errorChange(b), 0u);
    EXPECT_EQ(errorStatus(b, 0).masterFlags & hw::MF_CPU_EVENT, hw::MF_CPU_EVENT);
}

}  // namespace
}  // namespace vexa::driver::test
