// vexa-mqtt: the bridge between the boards of this host and an MQTT broker.
//
// SIGINT and SIGTERM end it cleanly: "offline" is published (the same as the will a
// broker publishes when the bridge dies), the boards are closed. Exit status 0 after
// a clean end, 1 when it cannot start, 2 on a usage error.
#include <signal.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "mqtt/bridge.h"
#include "mqtt/log.h"
#include "mqtt/settings.h"

int main(int argc, char** argv) {
    using namespace vexa::mqtt;
    auto settings = parseSettings(std::vector<std::string>(argv + 1, argv + argc));
    if (!settings) {
        if (settings.error() == "help") {
            std::printf("%s", kHelp);
            return 0;
        }
        std::fprintf(stderr, "vexa-mqtt: %s\n%s", settings.error().c_str(), kUsage);
        return 2;
    }
    // Every thread, the library's and libmosquitto's included, inherits the blocked
    // signals; only the signal thread takes them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    Bridge bridge(std::move(settings).value());
    std::thread signals([&] {
        int received = 0;
        sigwait(&stopSignals, &received);
        bridge.stop();
    });
    const bool ran = bridge.run();
    if (!ran) {
        // The signal thread still waits: end it the way a signal would.
        pthread_kill(signals.native_handle(), SIGTERM);
    }
    signals.join();
    return ran ? 0 : 1;
}
