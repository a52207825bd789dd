// qor watch: input edges and error-status changes as they come, with a time stamp,
// received as window messages on a message-only window of the main thread.
#include <signal.h>
#include <time.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "cli/output.h"
#include "vexa_window.h"

namespace qor {
namespace {

volatile std::sig_atomic_t interrupted = 0;

void onSignal(int) {
    interrupted = 1;
}

// How long the board may stay silent before qor asks whether it is still there.
constexpr auto kProbeAfter = std::chrono::seconds(1);

struct Point {
    int16_t slave;
    long long point;
    int kind;  // 1 rising, 2 falling, 3 both
};

const char* kindWords(int kind) {
    return kind == 1 ? "rising edges" : kind == 2 ? "falling edges" : "both edges";
}

// "ID:POINT[:rising|falling|both]".
bool parsePoint(std::string_view text, Point& point) {
    const auto first = text.find(':');
    if (first == std::string_view::npos || !parseSlaveId(text.substr(0, first), point.slave)) {
        return false;
    }
    std::string_view rest = text.substr(first + 1);
    const auto second = rest.find(':');
    const std::string_view edge =
        second == std::string_view::npos ? "both" : rest.substr(second + 1);
    if (!parseDecimal(rest.substr(0, second), 0, 63, point.point)) {
        return false;
    }
    point.kind = edge == "rising" ? 1 : edge == "falling" ? 2 : edge == "both" ? 3 : 0;
    return point.kind != 0;
}

// The local time now: "HH:MM:SS.mmm" for the text, ISO 8601 with the offset from UTC
// ("2026-12-17T21:08:14.123+00:00") for JSON.
std::string timeStamp(bool iso = false) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    char text[64];
    if (!iso) {
        std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03ld", local.tm_hour, local.tm_min,
                      local.tm_sec, now.tv_nsec / 1000000);
        return text;
    }
    const long offset = local.tm_gmtoff / 60;
    const long magnitude = offset < 0 ? -offset : offset;
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03ld%c%02ld:%02ld",
                  local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                  local.tm_min, local.tm_sec, now.tv_nsec / 1000000, offset < 0 ? '-' : '+',
                  magnitude / 60, magnitude % 60);
    return text;
}

intptr_t showNotice(VexaWindow, uint32_t message, uintptr_t wParam, intptr_t lParam, void*) {
    const std::string time = timeStamp(jsonOutput());
    if (message == QOR_MSG_INPUT_CHANGE) {
        const auto edge = (static_cast<uintptr_t>(lParam) >> 16) & 0xFFFF;
        const auto slave = static_cast<uint16_t>((wParam >> 16) & 0xFFFF);
        const auto point = static_cast<unsigned>(lParam & 0xFFFF);
        const char* edgeWord = edge == 1 ? "rose" : "fell";
        if (jsonOutput()) {
            emitLine({{"time", time},
                      {"event", "input"},
                      {"id", slaveText(slave)},
                      {"point", point},
                      {"edge", edgeWord}});
        }
        text("%s 0x%03x point %u %s\n", time.c_str(), static_cast<unsigned>(slave), point,
             edgeWord);
    } else if (message == QOR_MSG_ERROR_STATUS) {
        if (jsonOutput()) {
            emitLine({{"time", time}, {"event", "error status changed"}});
        }
        text("%s error status changed\n", time.c_str());
    }
    std::fflush(stdout);
    return 0;
}

// Registers the points (and error status) with the window: kOk, or the failure
// reported.
int registerAll(int16_t id, const std::vector<Point>& points, bool errors, VexaWindow window) {
    for (const Point& p : points) {
        const QorResult result =
            QorNotifyInputChange(id, p.slave, static_cast<int32_t>(p.point), p.kind, window);
        if (result != QOR_OK) {
            return failed("QorNotifyInputChange", result);
        }
    }
    if (errors) {
        const QorResult result = QorNotifyErrorStatus(id, 0, window);
        if (result != QOR_OK) {
            return failed("QorNotifyErrorStatus", result);
        }
    }
    return kOk;
}

// Whether the board still knows this process and its registrations: a data request
// answers 7 after a return from standby (whose power-down cleared every registration),
// and a registration request 20004 once the process's registration is gone. The
// registration request changes nothing: it asks again for what this watch wants of
// the error status. `call` names the request that answered `result`.
QorResult checkBoard(int16_t id, bool errors, VexaWindow window, const char*& call) {
    uint16_t words[16];
    call = "QorReadRawData";
    const QorResult read = QorReadRawData(id, words);
    if (read != QOR_OK) {
        return read;
    }
    call = "QorNotifyErrorStatus";
    return QorNotifyErrorStatus(id, errors ? 0 : 1, window);
}

// Registers the points (and error status), then shows each notice until interrupted
// or until the board goes away. A board that lost this process's registrations (a
// sleep and wake, a stop and start) is opened and registered again, with one line
// saying so; one that answers anything else ends the watch with a message.
int watch(const std::string& name, int16_t& id, const std::vector<Point>& points, bool errors) {
    VexaWindow window = VexaCreateWindow(&showNotice, nullptr);
    if (window == nullptr) {
        reportProblem("cannot make a window for the notices");
        return kFailed;
    }
    if (const int status = registerAll(id, points, errors, window); status != kOk) {
        return status;
    }
    std::string watching;
    Json& watched = document()["points"] = Json::array();
    for (const Point& p : points) {
        char words[64];
        std::snprintf(words, sizeof words, "0x%03x point %lld %s",
                      static_cast<unsigned>(static_cast<uint16_t>(p.slave)), p.point,
                      kindWords(p.kind));
        watching += (watching.empty() ? "" : ", ") + std::string(words);
        watched.push_back({{"id", slaveText(static_cast<uint16_t>(p.slave))},
                           {"point", p.point},
                           {"edges", p.kind == 1   ? "rising"
                                     : p.kind == 2 ? "falling"
                                                   : "both"}});
    }
    if (errors) {
        watching += (watching.empty() ? "" : ", ") + std::string("error status");
    }
    text("watching %s: %s\n", name.c_str(), watching.c_str());
    std::fflush(stdout);
    document()["watching"] = name;
    document()["errors"] = errors;
    emitDocument();

    struct sigaction action {};
    action.sa_handler = &onSignal;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    auto lastHeard = std::chrono::steady_clock::now();
    while (interrupted == 0) {
        if (VexaWaitMessage(200) == 1) {
            VexaMessage m;
            while (VexaPeekMessage(&m, nullptr, 0, 0, VEXA_PM_REMOVE) == 1) {
                VexaDispatchMessage(&m);
            }
            lastHeard = std::chrono::steady_clock::now();
            continue;
        }
        if (std::chrono::steady_clock::now() - lastHeard < kProbeAfter) {
            continue;
        }
        // The notification thread says nothing when the board goes away or forgets
        // this process: a request that cannot be sent any more, or is refused, does.
        const char* call = "";
        const QorResult probe = checkBoard(id, errors, window, call);
        if (probe == QOR_ERR_DRIVER_CALL) {
            if (jsonOutput()) {
                return failed(call, probe, name + " is gone");
            }
            std::fprintf(stderr, "qor: %s is gone (%s : %u : %s)\n", name.c_str(), call, probe,
                         errorText(probe).c_str());
            return kFailed;
        }
        if (probe == QOR_ERR_RESUMED || probe == QOR_ERR_NO_PROCESS) {
            // Closed and opened again, the process is registered anew (which also ends
            // the device's standby state), then the points.
            (void)QorExit(id);
            const std::string board(name);
            if (const QorResult opened = QorInit(board.c_str(), &id); opened != QOR_OK) {
                id = -1;
                return failed("QorInit", opened);
            }
            if (const int status = registerAll(id, points, errors, window); status != kOk) {
                return status;
            }
            if (jsonOutput()) {
                emitLine({{"time", timeStamp(true)},
                          {"event", "registered again"},
                          {"call", call},
                          {"code", probe},
                          {"text", errorText(probe)}});
            }
            text("%s %s lost the registrations (%s : %u : %s); registered again\n",
                 timeStamp().c_str(), name.c_str(), call, probe, errorText(probe).c_str());
            std::fflush(stdout);
        } else if (probe != QOR_OK) {
            if (jsonOutput()) {
                return failed(call, probe, name + " refuses; the watch ends");
            }
            std::fprintf(stderr, "qor: %s answers %s : %u : %s; the watch ends\n", name.c_str(),
                         call, probe, errorText(probe).c_str());
            return kFailed;
        }
        lastHeard = std::chrono::steady_clock::now();
    }
    VexaDestroyWindow(window);
    return kOk;
}

int watchCommand(const Args& args) {
    std::vector<Point> points;
    bool errors = false;
    for (std::size_t i = 1; i < args.size(); ++i) {
        Point p{};
        if (args[i] == "--errors") {
            errors = true;
        } else if (parsePoint(args[i], p)) {
            points.push_back(p);
        } else {
            return usage("watch: " + std::string(args[i]) +
                         " is not ID:POINT[:rising|falling|both] (ID hexadecimal, POINT 0-63)");
        }
    }
    if (args.empty() || (points.empty() && !errors)) {
        return usage("watch takes a device name and points to watch (ID:POINT[:EDGE]) or --errors");
    }
    const std::string name(args[0]);
    // The board may be opened again while watched: the id closed at the end is the
    // last one opened (none when opening again failed).
    return withBoard(args[0], [&](int16_t& id) { return watch(name, id, points, errors); });
}

constexpr Command kCommands[] = {
    {"watch", "NAME ID:POINT[:rising|falling|both]... [--errors]",
     "prints each edge of the points (and each error-status change) with a time stamp as it "
     "comes, until interrupted; registers again (and says so) when the board lost the "
     "registrations, as a sleep and wake does",
     watchCommand},
};

}  // namespace

const CommandGroup kWatchCommands{"Notices", kCommands};

}  // namespace qor
