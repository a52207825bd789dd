// Test rig: a board on a plain virtual time counter, reached through the same
// port sequences a driver uses.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "board/board.h"
#include "hw/qornet_registers.h"

namespace vexa::board::test {

using namespace vexa::hw;

// The virtual clock counts nanoseconds, so one microsecond is 1,000 and one millisecond is
// 1,000,000 of its units.
constexpr std::int64_t kUs = 1'000;
constexpr std::int64_t kMs = 1'000'000;

class Rig {
public:
    // The board reads time only through `now` and reports its interrupt line only through `line`
    // and `lineChanges`. If Board::create fails, the error is recorded as a test failure and
    // `board` stays empty.
    explicit Rig(BusDescription bus = demoBus(), Timing timing = {}, Persistence persistence = {}) {
        BoardOptions o;
        // The lambdas hold `this`, so the Rig has to stay at the same address for as long as the
        // board lives.
        o.clock = [this] {
            ++clockReads;
            return now;
        };
        o.interruptLine = [this](bool level) {
            line = level;
            lineChanges.push_back(level);
        };
        o.timing = timing;
        o.persistence = std::move(persistence);
        auto b = Board::create(bus, std::move(o));
        if (!b) {
            ADD_FAILURE() << b.error();
            return;
        }
        board = std::move(b).value();
    }

    std::uint16_t readWord(BoardAddress a) {
        // The address port takes the address and the access width together. For an odd address the
        // word is then read from the odd data port.
        board->out32(PORT_ADDRESS, addressPortValue(a, ACCESS_WORD));
        return board->in16((a & 1) ? PORT_DATA_ODD : PORT_DATA);
    }
    void writeWord(BoardAddress a, std::uint16_t v) {
        const bool odd = (a & 1) != 0;
        // An odd address changes both the access code and the data port used for the write.
        board->out32(PORT_ADDRESS, addressPortValue(a, odd ? ACCESS_WORD_ODD : ACCESS_WORD));
        board->out16(odd ? PORT_DATA_ODD : PORT_DATA, v);
    }
    std::uint32_t readDword(BoardAddress a) {
        // A double word always goes through PORT_DATA, whatever the address.
        board->out32(PORT_ADDRESS, addressPortValue(a, ACCESS_DWORD));
        return board->in32(PORT_DATA);
    }
    void writeDword(BoardAddress a, std::uint32_t v) {
        board->out32(PORT_ADDRESS, addressPortValue(a, ACCESS_DWORD));
        board->out32(PORT_DATA, v);
    }
    // Clear step, then the command.
    void command(std::uint32_t code) {
        writeDword(REG_COMMAND, CMD_CLEAR);
        writeDword(REG_COMMAND, code);
    }
    // The three parameter words are written after the clear step and before CMD_SLAVE_ACCESS, so
    // they are in place when the command code arrives. `newId` matters only for kinds that use it
    // and defaults to 0.
    void slaveAccess(std::uint16_t kind, SlaveId target, SlaveId newId = 0) {
        writeDword(REG_COMMAND, CMD_CLEAR);
        writeWord(REG_CMD_KIND, kind);
        writeWord(REG_CMD_TARGET, target);
        writeWord(REG_CMD_NEW_ID, newId);
        writeDword(REG_COMMAND, CMD_SLAVE_ACCESS);
    }
    void advance(std::int64_t ns) {
        now += ns;
        // Unlike pollUntil, this hands the new time to the board so it runs everything due up to
        // then.
        board->advanceTo(now);
    }
    // Polls `done` every `step` as a driver would; returns the time it took, or -1
    // once `limit` has passed.
    std::int64_t pollUntil(const std::function<bool()>& done, std::int64_t step,
                           std::int64_t limit) {
        const std::int64_t start = now;
        while (!done()) {
            // `done` is checked before the limit, so a condition that becomes true exactly at the
            // limit still returns the limit rather than -1.
            if (now - start >= limit) {
                return -1;
            }
            // Only `now` moves here. The board sees the new time through its clock when `done`
            // reads the ports. With waitDone's 100 µs step and 10 s limit, that is at most 100,000
            // polls.
            now += step;
        }
        return now - start;
    }
    std::int64_t waitDone(std::int64_t limit = 10'000 * kMs) {
        return pollUntil([&] { return (readWord(REG_HANDSHAKE) & HS_COMMAND_DONE) != 0; },
                         100 * kUs, limit);
    }
    // Lets a few bus cycles run.
    void cycles(int n = 3) { advance(n * 5 * kMs); }
    std::uint32_t slaveStatus(SlaveId id) {
        // Input-side IDs index the high table from INPUT_SIDE_BASE, and the others index the low
        // table from 0. Entries are two word addresses apart, so low ID 3 reads
        // REG_STATUS_TABLE_LOW + 6.
        return readDword(inputSideId(id) ? REG_STATUS_TABLE_HIGH + 2 * (id - INPUT_SIDE_BASE)
                                         : REG_STATUS_TABLE_LOW + 2 * id);
    }
    // The directory holds one word per slave ID.
    std::uint16_t block(SlaveId id) { return readWord(REG_SLAVE_DIRECTORY + id); }

    // The clock starts at one second, not zero.
    std::int64_t now = 1'000'000'000;
    // Counts every clock callback, so a test can check how often the board asks for the time.
    int clockReads = 0;
    bool line = false;
    // Every level the board reports is appended, repeats included.
    std::vector<bool> lineChanges;
    std::unique_ptr<Board> board;
};

}  // namespace vexa::board::test
