// VexaDiag's monitor area and its CPU, on a simulated bus of 62 slaves.
//
//   diag_bench [--iterations N] [--host PATH] [--root DIR]
//
// Starts vexa-devhost with one simulated board (31 output and 31 input slaves of 8
// points) and VexaDiag headless on it, steps fed on its standard input; the
// monitored slave is the input slave 0x200. Measures:
//   latency     from just before `ctl sim 0 set-input 0x200 V` is sent on the host's
//               control socket until VexaDiag's monitor area shows V (a `wait-for
//               1011 V` and a `dump` read back); N/100 changes (at least 20). The
//               monitor loop reads every 300 ms, so the target is one loop period
//               plus one bus cycle (the floor of the same run: 300 ms and the three
//               calls of a pass, measured here, plus the bus cycle from `ctl sim 0
//               dump`); each change comes at a random phase of the loop;
//   cpu         VexaDiag's user and system time over 10 s of monitoring, as a share
//               of one core; the floor: the CPU this process spends on the three
//               library calls of one monitor pass (QorReadData, QorEchoBackData,
//               QorGetSlaveNetInfo of the same slave) at the same rate;
//   read        QorReadData of the same slave through the library (p50), for scale.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/devhost.h"
#include "bench/support/measure.h"
#include "bench/support/qor_check.h"
#include "platform/ipc/control.h"
#include "platform/ipc/paths.h"
#include "vexa.h"

namespace fs = std::filesystem;
using vexa::bench::check;

namespace {

constexpr int kSlavesPerSide = 31;
constexpr double kMonitorPeriodUs = 300000.0;
constexpr int kCpuSeconds = 10;
constexpr int kSensingLevel = 300;

void writeBus(const fs::path& file) {
    std::ofstream out(file);
    out << "{\"settings\": [3, 0, 0, 0, 0], \"slaves\": [";
    for (int k = 0; k < 2 * kSlavesPerSide; ++k) {
        const bool input = k >= kSlavesPerSide;
        const int id = (input ? 0x200 : 0) + 8 * (k % kSlavesPerSide);
        out << (k == 0 ? "\n" : ",\n") << "  {\"id\": " << id << ", \"kind\": \""
            << (input ? "input" : "output") << "\", \"points\": 8, \"model\": \""
            << (input ? "0x0101" : "0x0401")
            << "\", \"sensing_level\": " << (input ? kSensingLevel : 0) << "}";
    }
    out << "\n]}\n";
}

// VexaDiag, headless, its steps written to its standard input.
class Diag {
public:
    explicit Diag(const std::string& device) {
        int in[2];
        int out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
            std::perror("pipe");
            std::_Exit(1);
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::setenv("VEXA_UI", "headless", 1);
            ::setenv("VEXA_UI_SCRIPT", "-", 1);
            ::setenv("LC_ALL", "C", 1);
            ::execl(VEXA_DIAG_PROGRAM, "VexaDiag", device.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        steps_ = in[1];
        output_ = ::fdopen(out[0], "r");
    }
    ~Diag() {
        send("click 1013");
        ::close(steps_);
        std::fclose(output_);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    pid_t pid() const { return pid_; }
    void send(const std::string& steps) {
        const std::string text = steps + "\n";
        if (::write(steps_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
            std::fprintf(stderr, "VexaDiag ended early\n");
            std::_Exit(1);
        }
    }
    // Reads its output up to a line that starts with `prefix`.
    void readUntil(const char* prefix) {
        char line[4096];
        while (std::fgets(line, sizeof line, output_) != nullptr) {
            if (std::strncmp(line, prefix, std::strlen(prefix)) == 0) {
                return;
            }
        }
        std::fprintf(stderr, "VexaDiag ended before \"%s\"\n", prefix);
        std::_Exit(1);
    }
    // A dump of the main dialog, read to its end.
    void dump() {
        send("dump");
        readUntil("1013 button");
    }

private:
    pid_t pid_ = -1;
    int steps_ = -1;
    std::FILE* output_ = nullptr;
};

// User and system time of process `pid`, in seconds.
double processCpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t close = text.rfind(')');
    std::vector<std::string> fields;
    std::size_t at = close + 2;
    while (at < text.size()) {
        const std::size_t end = text.find(' ', at);
        fields.push_back(text.substr(at, end - at));
        at = end == std::string::npos ? text.size() : end + 1;
    }
    // Fields after the name: state is [0]; utime [11], stime [12].
    const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
    return (std::atof(fields.at(11).c_str()) + std::atof(fields.at(12).c_str())) / ticks;
}

double selfCpuSeconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

using vexa::bench::ctl;

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    ::signal(SIGPIPE, SIG_IGN);
    const vexa::bench::HostOptions options =
        vexa::bench::parseHostOptions(argc, argv, "diag_bench");
    const vexa::bench::PrivateRoot root(options.sourceRoot, "vexa-diag-bench");
    const fs::path bus = root.dir() / "bus.json";
    writeBus(bus);
    vexa::bench::DevHost host(options.hostProgram, root.root(), "sim:" + bus.string());
    const std::string control = vexa::bench::controlSocketOf(root.root());
    const double cycleUs = vexa::bench::cyclePeriodUs(control);

    char name[QOR_DEVICE_NAME_SIZE] = {}, model[QOR_DEVICE_NAME_SIZE] = {};
    check("QorQueryDeviceName", QorQueryDeviceName(0, name, model));
    int16_t id = -1;
    check("QorInit", QorInit(name, &id));
    ctl(control, {"sim", "0", "set-input", "0x200", "0"});

    Diag diag(name);
    // Row 31 is the first input slave, 0x200.
    diag.send("wait-for 1018 0 20\nselect 1000 31\nwait-for 1018 " + std::to_string(kSensingLevel) +
              " 20");
    diag.dump();

    // Latency: set-input to the value in the monitor area.
    const int changes = std::max(20, options.iterations / 100);
    std::vector<double> latency;
    std::vector<double> answered;
    std::mt19937 random(12345);
    std::uniform_int_distribution<int> phase(0, static_cast<int>(kMonitorPeriodUs));
    for (int i = 0; i < changes; ++i) {
        const int value = 0x11 * (1 + i % 15);  // 11, 22, ... ff: none contains the one before
        char hex[8];
        std::snprintf(hex, sizeof hex, "%x", value);
        diag.send(std::string("wait-for 1011 ") + hex + " 10");
        // Each change at its own phase of the monitor loop (the last dump ended
        // just after a pass).
        std::this_thread::sleep_for(std::chrono::microseconds(phase(random)));
        const double t0 = vexa::bench::now();
        ctl(control, {"sim", "0", "set-input", "0x200", std::to_string(value)});
        answered.push_back((vexa::bench::now() - t0) * 1e6);
        diag.dump();
        latency.push_back((vexa::bench::now() - t0) * 1e6);
    }
    const vexa::bench::Stats shown = vexa::bench::summarize(latency);
    const vexa::bench::Stats setInput = vexa::bench::summarize(answered);

    // CPU while monitoring.
    const double cpu0 = processCpuSeconds(diag.pid());
    const double wall0 = vexa::bench::now();
    std::this_thread::sleep_for(std::chrono::seconds(kCpuSeconds));
    const double cpuShare = (processCpuSeconds(diag.pid()) - cpu0) / (vexa::bench::now() - wall0);

    // Floors: the library's calls of one monitor pass, at the loop's rate.
    const int passes = std::max(200, options.iterations / 10);
    uint64_t v = 0;
    uint16_t info[9] = {};
    const double self0 = selfCpuSeconds();
    std::vector<double> reads;
    for (int i = 0; i < passes; ++i) {
        const double t = vexa::bench::now();
        check("QorReadData", QorReadData(id, 0x200, &v));
        reads.push_back((vexa::bench::now() - t) * 1e6);
        QorEchoBackData(id, 0x200, &v);
        check("QorGetSlaveNetInfo", QorGetSlaveNetInfo(id, 0x200, info));
    }
    const double passCpu = (selfCpuSeconds() - self0) / passes;
    const vexa::bench::Stats read = vexa::bench::summarize(reads);
    const double floorShare = passCpu / ((kMonitorPeriodUs + read.p50 * 3) / 1e6);
    // The loop's own period (its wait and its three calls) plus one bus cycle.
    const double latencyFloorUs = kMonitorPeriodUs + 3 * read.p50 + cycleUs;

    std::printf("board %s (%s), 62 slaves, bus cycle %.1f us; VexaDiag monitors 0x200\n", name,
                model, cycleUs);
    std::printf("  %-34s p50 %10.1f us  p99 %10.1f us\n", "set-input -> monitor area", shown.p50,
                shown.p99);
    std::printf("  %-34s p50 %10.1f us  p99 %10.1f us\n", "set-input answered", setInput.p50,
                setInput.p99);
    std::printf("  %-34s p50 %10.1f us  p99 %10.1f us\n", "QorReadData of 0x200", read.p50,
                read.p99);
    std::printf("  VexaDiag CPU while monitoring: %.3f %% of one core (%d s)\n", cpuShare * 100,
                kCpuSeconds);
    std::printf("  floor: the pass's three calls at the loop's rate: %.3f %% of one core\n",
                floorShare * 100);
    vexa::bench::printResult("set-input -> VexaDiag monitor area p99 / (loop period + cycle)",
                             "<= 1.0x", "%.2fx (p50 %.0f ms, p99 %.0f ms; cycle %.1f us)",
                             shown.p99 / latencyFloorUs, shown.p50 / 1000, shown.p99 / 1000,
                             cycleUs);
    vexa::bench::printResult("VexaDiag CPU monitoring 62 slaves", "< 2 % of a core",
                             "%.3f %% (%.1fx the floor of its library calls, %.3f %%)",
                             cpuShare * 100, cpuShare / floorShare, floorShare * 100);
    return 0;
}
