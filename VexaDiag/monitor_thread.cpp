// The monitor thread: builds the slave list in the mode asked for, then reads the
// monitored slave and refreshes the error displays until it is asked to stop.
#include <cstdio>
#include <cstdlib>

#include "VexaDiag/diag_dlg.h"
#include "VexaDiag/progress_box.h"
#include "VexaDiag/resources.h"
#include "VexaDiag/status_text.h"

namespace vexa::diag {
namespace {

// Lowercase hex without leading zeros or a prefix, e.g. 255 gives "ff"; 24 bytes hold any 16-digit
// value and its terminator.
std::string hex(std::uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(value));
    return text;
}

}  // namespace

void CVexaDiagDlg::monitorThreadProc() {
    // The buttons and Close stay disabled until the list is built. Whenever invoke returns false,
    // the thread ends without touching the dialog again.
    if (!invoke([this] {
            enableButtons(false);
            enableClose(false);
        })) {
        return;
    }
    if (!sleepUnlessStopped(ctx_.timing.monitorStartDelay)) {
        return;
    }
    // Read once, so the whole build uses one mode.
    const std::int16_t mode = monitorMode_;
    if (mode == kMonitorAutoDetect) {
        int answer = ui::kIdCancel;
        if (!invoke([&] {
                answer = ui::messageBox(diagStrings().load(kStrRescanNotice), kNoticeCaption,
                                        ui::mb::kOkCancel | ui::mb::kIconWarning);
            })) {
            return;
        }
        // Cancel skips the rescan, but the thread still re-enables the buttons and goes on to
        // monitor.
        if (answer == ui::kIdOk) {
            // The box lives only for this block, so it is removed when the refresh ends, including
            // on the early return.
            ShownProgressBox box(kIdAutoRecBox);
            if (!RefreshSlaveList(mode)) {
                return;
            }
        }
    } else {
        ShownProgressBox box(kIdUpdateListBox);
        if (!RefreshSlaveList(mode)) {
            return;
        }
    }
    if (!invoke([this] {
            if (listView(kIdSlaveList).itemCount() > 0) {
                selectSlaveRow(0);
            }
            enableButtons(true);
            enableClose(true);
        })) {
        return;
    }

    while (!stopMonitor_) {
        // exchange clears the request while reading it, so a request set during RefreshErrorStatus
        // is kept for the next round.
        if (errorRefreshPending_.exchange(false)) {
            if (!RefreshErrorStatus()) {
                return;
            }
        }
        std::string monitored;
        if (!invoke([&] { monitored = itemText(kIdMonitoredId).substr(0, 50); })) {
            return;
        }
        // "-" is the monitored ID's text while no slave is chosen; the thread then only polls.
        if (monitored == "-") {
            sleepUnlessStopped(ctx_.timing.idlePoll);
            continue;
        }
        // The ID text is hexadecimal, as its [Hex] label shows: "1A" gives slave 26.
        const auto slaveId =
            static_cast<std::int16_t>(std::strtoul(monitored.c_str(), nullptr, 16));
        std::uint64_t input = 0;
        std::uint64_t output = 0;
        std::uint16_t netInfo[kNetInfoWords] = {};
        const bool inputRead = ctx_.library.QorReadData(ctx_.deviceId, slaveId, &input) == QOR_OK;
        const bool outputRead =
            ctx_.library.QorEchoBackData(ctx_.deviceId, slaveId, &output) == QOR_OK;
        const bool levelRead =
            ctx_.library.QorGetSlaveNetInfo(ctx_.deviceId, slaveId, netInfo) == QOR_OK;
        // A read that fails leaves its field showing the previous value.
        if (!invoke([&] {
                if (inputRead) {
                    setItemText(kIdInputValue, hex(input));
                }
                if (outputRead) {
                    setItemText(kIdOutputValue, hex(output));
                }
                if (levelRead) {
                    setItemText(kIdSensingLevel, std::to_string(netInfo[kNetInfoSensingLevel]));
                }
            })) {
            return;
        }
        sleepUnlessStopped(ctx_.timing.monitorPeriod);
    }
}

}  // namespace vexa::diag
