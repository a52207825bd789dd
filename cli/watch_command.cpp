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
std::string timeStamp(bool iso) {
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
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03ld%c%02ld:%02ld",
                  local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                  local.tm_min, local.tm_sec, now.tv_nsec / 1000000, offset < 0 ? '-' : '+',
                  (offset < 0 ? -offset : offset) / 60, (offset < 0 ? -offset : offset) % 60);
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

// Registers the points (and error status), then shows each notice until interrupted
// or until the board goes away.
int watch(const std::string& name, int16_t id, const std::vector<Point>& points, bool errors) {
    VexaWindow window = VexaCreateWindow(&showNotice, nullptr);
    if (window == nullptr) {
        reportProblem("cannot make a window for the notices");
        return kFailed;
    }
    std::string watching;
    Json& watched = document()["points"] = Json::array();
    for (const Point& p : points) {
        const QorResult result =
            QorNotifyInputChange(id, p.slave, static_cast<int32_t>(p.point), p.kind, window);
        if (result != QOR_OK) {
            return failed("QorNotifyInputChange", result);
        }
        char text[64];
        std::snprintf(text, sizeof text, "0x%03x point %lld %s",
                      static_cast<unsigned>(static_cast<uint16_t>(p.slave)), p.point,
                      kindWords(p.kind));
        watching += (watching.empty() ? "" : ", ") + std::string(text);
        watched.push_back({{"id", slaveText(static_cast<uint16_t>(p.slave))},
                           {"point", p.point},
                           {"edges", p.kind == 1   ? "rising"
                                     : p.kind == 2 ? "falling"
                                                   : "both"}});
    }
    if (errors) {
        const QorResult result = QorNotifyErrorStatus(id, 0, window);
        if (result != QOR_OK) {
            return failed("QorNotifyErrorStatus", result);
        }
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
        // The notification thread says nothing when the board goes away: a request
        // that cannot be sent any more does.
        uint16_t words[16];
        const QorResult probe = QorReadRawData(id, words);
        if (probe == QOR_ERR_DRIVER_CALL) {
            if (jsonOutput()) {
                return failed("QorReadRawData", probe, name + " is gone");
            }
            std::fprintf(stderr, "qor: %s is gone (QorReadRawData : %u : %s)\n", name.c_str(),
                         probe, errorText(probe).c_str());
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
    return withBoard(args[0], [&](int16_t id) { return watch(name, id, points, errors); });
}

constexpr Command kCommands[] = {
    {"watch", "NAME ID:POINT[:rising|falling|both]... [--errors]",
     "prints each edge of the points (and each error-status change) with a time stamp as it "
     "comes, until interrupted",
     watchCommand},
};

}  // namespace

const CommandGroup kWatchCommands{"Notices", kCommands};

}  // namespace qor
