// A scripted application of the library for the plug-and-play, sleep, soak and mix
// suites: reads one command per line from standard input and answers each with one
// line. The board is named by the first argument.
//
//   open          QorInit: "<result>"
//   close         QorExit: "<result>"
//   arm           a callback for input changes, both edges of every input point of
//                 every input-side slave of the listing, and error-status
//                 notification with a callback: "<first nonzero result or 0> <points
//                 registered>"
//   errors N MS   waits until N error-status notices have come since the start, at
//                 most MS milliseconds: "<notices>"
//   reset         QorResetDevice: "<result>"
//   io            writes a new value to the first output slave and reads it back,
//                 reads the input image and an input slave: "0", or "<result> <what>"
//   wait N MS     waits until N edges have come since the last dump, at most MS
//                 milliseconds: "<edges>"
//   dump          the edges since the last dump in their order of arrival, as
//                 "SLAVE.POINT.EDGE" (hexadecimal slave, decimal point, 1 rose or 2
//                 fell) separated by blanks, or "-": then forgets them
//   end           returns (the library's unload closes what is open)
//
// Callbacks arrive on the library's notification thread; the edges are kept under a
// lock the commands take too.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "dll/vexa.h"

namespace {

struct Edge {
    std::uint16_t slave;
    std::uint8_t point;
    std::uint8_t edge;
};

struct Edges {
    std::mutex lock;  // guards list and errors; taken by the notification thread and the commands
    std::condition_variable grew;
    std::vector<Edge> list;
    long errors = 0;
};
Edges edges;

void QORAPI onInput(uint32_t, uintptr_t wParam, intptr_t lParam, void*) {
    const Edge e{static_cast<std::uint16_t>(wParam >> 16),
                 static_cast<std::uint8_t>(lParam & 0xFFFF),
                 static_cast<std::uint8_t>((lParam >> 16) & 0xFFFF)};
    std::lock_guard<std::mutex> g(edges.lock);
    edges.list.push_back(e);
    edges.grew.notify_all();
}

void QORAPI onError(uint32_t, uintptr_t, intptr_t, void*) {
    std::lock_guard<std::mutex> g(edges.lock);
    ++edges.errors;
    edges.grew.notify_all();
}

struct Slaves {
    std::vector<std::pair<int16_t, int>> inputs;  // ID, input points
    int16_t output = -1;                          // the first slave with output points
    int outputPoints = 0;
};

QorResult listSlaves(int16_t id, Slaves& slaves) {
    int16_t count = 0;
    int16_t ids[128];
    uint16_t w27[128], w28[128], in[128], out[128];
    const QorResult r = QorGetSlaveInfo(id, &count, ids, w27, w28, in, out, 0);
    if (r != QOR_OK) {
        return r;
    }
    slaves = {};
    for (int i = 0; i < count; ++i) {
        if ((ids[i] & 0x200) != 0 && in[i] > 0) {
            slaves.inputs.emplace_back(ids[i], in[i]);
        }
        if ((ids[i] & 0x200) == 0 && out[i] > 0 && slaves.output < 0) {
            slaves.output = ids[i];
            slaves.outputPoints = out[i];
        }
    }
    return QOR_OK;
}

std::string io(int16_t id, std::uint64_t& next) {
    Slaves slaves;
    if (QorResult r = listSlaves(id, slaves); r != QOR_OK) {
        return std::to_string(r) + " list";
    }
    if (slaves.output >= 0) {
        const std::uint64_t mask =
            slaves.outputPoints >= 64 ? ~0ull : (1ull << slaves.outputPoints) - 1;
        const std::uint64_t value = (++next) & mask;
        if (QorResult r = QorWriteData(id, slaves.output, &value); r != QOR_OK) {
            return std::to_string(r) + " write";
        }
        std::uint64_t back = ~value;
        if (QorResult r = QorEchoBackData(id, slaves.output, &back); r != QOR_OK) {
            return std::to_string(r) + " echo";
        }
        if (back != value) {
            return "0 echo-differs";
        }
    }
    uint16_t words[16];
    if (QorResult r = QorReadRawData(id, words); r != QOR_OK) {
        return std::to_string(r) + " raw";
    }
    if (!slaves.inputs.empty()) {
        std::uint64_t value = 0;
        if (QorResult r = QorReadData(id, slaves.inputs[0].first, &value); r != QOR_OK) {
            return std::to_string(r) + " read";
        }
    }
    return "0";
}

std::string arm(int16_t id) {
    Slaves slaves;
    if (QorResult r = listSlaves(id, slaves); r != QOR_OK) {
        return std::to_string(r) + " 0";
    }
    if (QorResult r = QorSetInputChangeCallBackProc(id, &onInput, nullptr); r != QOR_OK) {
        return std::to_string(r) + " 0";
    }
    if (QorResult r = QorSetErrorStatusCallBackProc(id, &onError, nullptr); r != QOR_OK) {
        return std::to_string(r) + " 0";
    }
    QorResult first = QOR_OK;
    int points = 0;
    for (const auto& [slave, count] : slaves.inputs) {
        for (int p = 0; p < count; ++p) {
            const QorResult r = QorNotifyInputChange(id, slave, p, 3, nullptr);
            points += r == QOR_OK ? 1 : 0;
            first = first == QOR_OK ? r : first;
        }
    }
    const QorResult e = QorNotifyErrorStatus(id, 0, nullptr);
    first = first == QOR_OK ? e : first;
    return std::to_string(first) + " " + std::to_string(points);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        return 2;
    }
    const std::string name = argv[1];
    int16_t id = -1;
    std::uint64_t next = 0;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string command;
        words >> command;
        std::string answer;
        if (command == "open") {
            answer = std::to_string(QorInit(name.c_str(), &id));
        } else if (command == "close") {
            answer = std::to_string(QorExit(id));
        } else if (command == "arm") {
            answer = arm(id);
        } else if (command == "reset") {
            answer = std::to_string(QorResetDevice(id));
        } else if (command == "io") {
            answer = io(id, next);
        } else if (command == "wait") {
            std::size_t wanted = 0;
            long ms = 0;
            words >> wanted >> ms;
            std::unique_lock<std::mutex> g(edges.lock);
            edges.grew.wait_for(g, std::chrono::milliseconds(ms),
                                [&] { return edges.list.size() >= wanted; });
            answer = std::to_string(edges.list.size());
        } else if (command == "errors") {
            long wanted = 0;
            long ms = 0;
            words >> wanted >> ms;
            std::unique_lock<std::mutex> g(edges.lock);
            edges.grew.wait_for(g, std::chrono::milliseconds(ms),
                                [&] { return edges.errors >= wanted; });
            answer = std::to_string(edges.errors);
        } else if (command == "dump") {
            std::vector<Edge> taken;
            {
                std::lock_guard<std::mutex> g(edges.lock);
                taken.swap(edges.list);
            }
            std::string text;
            text.reserve(taken.size() * 10);
            char token[32];
            for (const Edge& e : taken) {
                std::snprintf(token, sizeof token, "%s%x.%u.%u", text.empty() ? "" : " ", e.slave,
                              e.point, e.edge);
                text += token;
            }
            answer = text.empty() ? "-" : text;
        } else if (command == "end") {
            break;
        } else {
            answer = "unknown " + command;
        }
        std::printf("%s\n", answer.c_str());
        std::fflush(stdout);
    }
    return 0;
}
