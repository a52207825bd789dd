// The board's readable state, for the host's dump command and for tests.
#include "board/machine.h"

#include <algorithm>
#include <cstdio>
#include <sstream>

namespace vexa::board {

// Builds one line per slave. Input and output are shown in (n + 3) / 4 hex digits, where n is the
// points per side, so 12 points give 3 digits and 14 give 4. Input appears for every kind but
// Output, and output for every kind but Input.
std::string Machine::describeSlave(const Slave& s) {
    std::ostringstream o;
    const int n = pointsPerSide(s);
    o << "slave " << hexText(s.cfg.id, 3) << ' ' << kindName(s.cfg.kind) << ' ' << s.cfg.points
      << " points model " << hexText(s.cfg.model, 4) << " block " << hexText(s.block, 4)
      << " level " << s.cfg.sensingLevel;
    if (s.cfg.kind != SlaveKind::Output) {
        o << " in " << hexText(s.input, (n + 3) / 4) << (s.inputPending ? " (pending)" : "");
    }
    if (s.cfg.kind != SlaveKind::Input) {
        o << " out " << hexText(s.receivedOutput, (n + 3) / 4);
    }
    o << " status " << hexText(s.latched, 8);
    if (s.faults) {
        o << " faults";
        // Fault names are listed in bit order from bit 0 through IoPowerLow's bit, and set bits
        // above that are not printed.
        for (unsigned f = 0; f <= static_cast<unsigned>(SlaveFault::IoPowerLow); ++f) {
            if (s.faults & (1u << f)) {
                o << ' ' << faultName(static_cast<SlaveFault>(f));
            }
        }
    }
    return o.str();
}

// Syncs first so the text reflects the current time. A CPU state that is neither Running nor
// Resetting prints as firmware update.
std::string Machine::dump() {
    sync();
    reportLine();
    std::ostringstream o;
    const char* cpu = cpu_ == CpuState::Running     ? "running"
                      : cpu_ == CpuState::Resetting ? "resetting"
                                                    : "firmware update";
    o << "board id " << hexText(boardId_, 2) << " variant " << hexText(variant_, 2) << " time "
      << t_ << " ns\n";
    o << "cpu " << cpu << (stuck_ ? " (stuck)" : "") << " alive " << hexText(aliveValue(), 4)
      << " master status " << hexText(mem_[hw::REG_MASTER_STATUS], 4) << " handshake "
      << hexText(mem_[hw::REG_HANDSHAKE], 4) << " command "
      << (command_ ? hexText(command_->code, 8) : std::string("none")) << '\n';
    o << "master faults" << (powerLow_ ? " transmission-power-low" : "")
      << (dpdnShort_ ? " dpdn-short-circuit" : "")
      << (firmwareWriteFails_ ? " firmware-write-fails" : "") << '\n';
    o << "settings stored";
    for (auto v : stored_) {
        o << ' ' << v;
    }
    o << " active";
    for (auto v : active_) {
        o << ' ' << v;
    }
    o << (settingsUnlocked_ ? " unlocked" : "") << (settingsDoneAt_ ? " storing" : "") << '\n';
    // The image note appears only while an image is held, and it says whether that image is
    // complete.
    o << "firmware version " << hexText(firmwareVersion_, 4)
      << (image_ ? (image_->complete() ? " (new image complete)" : " (receiving image)") : "")
      << '\n';
    o << "watchdog " << (wdtEnabled_ ? "on" : "off") << " time " << wdtTime_ << " ms expiries "
      << wdtExpiries_ << '\n';
    o << "interrupt status " << hexText(intStatus_, 8) << " input mask " << hexText(inputMask_, 4)
      << " upper mask " << hexText(upperMask_, 2) << " line " << (line_ ? "asserted" : "released")
      << '\n';
    o << "bus " << (busRunning() ? "running" : "stopped") << " points "
      << hw::transmissionPoints(active_[hw::SET_TRANSMISSION_POINTS]) << " period " << cyclePeriod()
      << " ns cycles " << cycles_ << '\n';
    // Both images print as IMAGE_WORDS four-digit hex words. The trailing space in "input image "
    // lines it up with "output image".
    for (auto [name, base] : {std::pair{"input image ", hw::REG_INPUT_AREA},
                              std::pair{"output image", hw::REG_OUTPUT_AREA}}) {
        o << name;
        for (int w = 0; w < hw::IMAGE_WORDS; ++w) {
            char buf[8];
            std::snprintf(buf, sizeof buf, " %04X", mem_[base + w]);
            o << buf;
        }
        o << '\n';
    }
    // Sorting pointers prints the slaves by id and leaves the order of slaves_ untouched.
    std::vector<const Slave*> order;
    for (const Slave& s : slaves_) {
        order.push_back(&s);
    }
    std::sort(order.begin(), order.end(),
              [](const Slave* a, const Slave* b) { return a->cfg.id < b->cfg.id; });
    for (const Slave* s : order) {
        o << describeSlave(*s) << '\n';
    }
    // The three counters only grow in the code shown here, so they total everything since
    // construction.
    o << "protocol errors " << protocolErrors_ << " ignored writes " << ignoredWrites_
      << " persistence failures " << persistFailures_ << '\n';
    return o.str();
}

}  // namespace vexa::board
