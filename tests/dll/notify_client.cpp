// A scripted application of the library's notification for the cross-process tests.
// Reads one command per line from standard input and answers each with one line
// starting with "= ":
//
//   init NAME                       -> "= <result> <id>"
//   window                          -> makes a message-only window owned by a message
//                                      loop thread of its own: "= ok"
//   notify-input ID POINT KIND W    -> QorNotifyInputChange (hexadecimal ID; W is
//                                      "window" or "none"): "= <result>"
//   notify-error MODE W             -> QorNotifyErrorStatus: "= <result>"
//   callbacks log|exit|block|none   -> sets both callbacks: log records each notice;
//                                      exit also calls QorExit in the first input
//                                      notice and records "exit=<result>"; block
//                                      records the first input notice and never
//                                      returns from it: "= ok"
//   take N                          -> waits until N notices were recorded, then
//                                      "= <notice>;<notice>;..." and forgets them
//   exit ID                         -> "= <result>"
//   end (or the end of input)       -> returns from main without QorExit
//
// Notices are recorded as "msg <wParam> <lParam>" (the window's procedure, on the
// loop thread) and "in <wParam> <lParam>" / "err <wParam> <lParam>" (the callbacks,
// on the library's notification thread), numbers in hexadecimal.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "vexa.h"
#include "vexa_window.h"

namespace {

std::mutex noticesLock;
std::condition_variable noticesChanged;
std::vector<std::string> notices;  // guarded by noticesLock
int16_t device = -1;
bool exitInCallback = false;   // set before notification starts
bool blockInCallback = false;  // set before notification starts

void record(const std::string& line) {
    std::lock_guard<std::mutex> guard(noticesLock);
    notices.push_back(line);
    noticesChanged.notify_all();
}

std::string notice(const char* tag, uintptr_t wParam, intptr_t lParam) {
    char line[64];
    std::snprintf(line, sizeof line, "%s %lx %lx", tag, static_cast<unsigned long>(wParam),
                  static_cast<unsigned long>(lParam));
    return line;
}

// Posted to the window to end its loop.
constexpr uint32_t kQuit = 0x8001;

intptr_t windowProc(VexaWindow, uint32_t message, uintptr_t wParam, intptr_t lParam, void*) {
    if (message == kQuit) {
        VexaPostQuitMessage(0);
    }
    if (message == QOR_MSG_INPUT_CHANGE || message == QOR_MSG_ERROR_STATUS) {
        record(notice(message == QOR_MSG_INPUT_CHANGE ? "msg" : "msg-err", wParam, lParam));
    }
    return 0;
}

void QORAPI onInput(uint32_t, uintptr_t wParam, intptr_t lParam, void*) {
    record(notice("in", wParam, lParam));
    if (exitInCallback) {
        exitInCallback = false;
        record("exit=" + std::to_string(QorExit(device)));
    }
    while (blockInCallback) {
        std::this_thread::sleep_for(std::chrono::hours(1));
    }
}

void QORAPI onError(uint32_t, uintptr_t wParam, intptr_t lParam, void*) {
    record(notice("err", wParam, lParam));
}

// The window's thread: makes the window, then runs its message loop until quit.
class WindowThread {
public:
    VexaWindow start() {
        std::promise<VexaWindow> made;
        auto window = made.get_future();
        thread_ = std::thread([&made] {
            made.set_value(VexaCreateWindow(&windowProc, nullptr));
            VexaMessage m;
            while (VexaGetMessage(&m, nullptr, 0, 0) > 0) {
                VexaDispatchMessage(&m);
            }
        });
        window_ = window.get();
        return window_;
    }
    ~WindowThread() {
        if (thread_.joinable()) {
            // A quit is for the calling thread's queue: the window's procedure posts it.
            VexaPostMessage(window_, kQuit, 0, 0);
            thread_.join();
        }
    }
    VexaWindow window() const { return window_; }

private:
    std::thread thread_;
    VexaWindow window_ = nullptr;
};

}  // namespace

int main() {
    WindowThread loop;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string command;
        words >> command;
        std::string reply;
        if (command == "init") {
            std::string name;
            words >> name;
            int16_t id = -1;
            const QorResult result = QorInit(name.c_str(), &id);
            if (result == QOR_OK) {
                device = id;
            }
            reply = std::to_string(result) + " " + std::to_string(id);
        } else if (command == "window") {
            loop.start();
            reply = "ok";
        } else if (command == "notify-input") {
            std::string id, where;
            long point = 0, kind = 0;
            words >> id >> point >> kind >> where;
            reply = std::to_string(QorNotifyInputChange(
                device, static_cast<int32_t>(std::strtol(id.c_str(), nullptr, 16)),
                static_cast<int32_t>(point), static_cast<int32_t>(kind),
                where == "window" ? loop.window() : nullptr));
        } else if (command == "notify-error") {
            long mode = 0;
            std::string where;
            words >> mode >> where;
            reply = std::to_string(QorNotifyErrorStatus(
                device, static_cast<int32_t>(mode), where == "window" ? loop.window() : nullptr));
        } else if (command == "callbacks") {
            std::string how;
            words >> how;
            exitInCallback = how == "exit";
            blockInCallback = how == "block";
            const bool on = how != "none";
            QorSetInputChangeCallBackProc(device, on ? &onInput : nullptr, nullptr);
            QorSetErrorStatusCallBackProc(device, on ? &onError : nullptr, nullptr);
            reply = "ok";
        } else if (command == "take") {
            std::size_t wanted = 0;
            words >> wanted;
            std::unique_lock<std::mutex> guard(noticesLock);
            noticesChanged.wait_for(guard, std::chrono::seconds(60),
                                    [&] { return notices.size() >= wanted; });
            for (std::size_t i = 0; i < notices.size(); ++i) {
                reply += (i == 0 ? "" : ";") + notices[i];
            }
            notices.clear();
        } else if (command == "exit") {
            long id = 0;
            words >> id;
            reply = std::to_string(QorExit(static_cast<int32_t>(id)));
        } else if (command == "end") {
            break;
        } else {
            reply = "unknown command";
        }
        std::printf("= %s\n", reply.c_str());
        std::fflush(stdout);
    }
    return 0;
}
