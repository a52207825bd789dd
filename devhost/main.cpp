// vexa-devhost: see device_host.h for what it does and README.md for how.
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>
#include <cstdio>
#include <string>
#include <vector>

#include "devhost/device_host.h"
#include "devhost/log.h"
#include "devhost/options.h"
#include "devhost/service_notify.h"
#include "platform/ipc/control.h"
#include "platform/ipc/paths.h"

namespace {

// Runs one control command against a host that is already running: it finds the runtime directory
// under the given root, sends the command words to its control socket and prints the answer's
// text.
int runCtl(const vexa::host::CommandLine& cl) {
    bool untrusted = false;
    auto dir = vexa::ipc::findRuntimeDir(cl.host.root, &untrusted);
    if (!dir) {
        std::fprintf(stderr, "vexa-devhost: %s\n", dir.error().c_str());
        return 1;
    }
    auto answer = vexa::ipc::sendCtlCommand(vexa::ipc::controlSocketPath(*dir), cl.ctlWords);
    if (!answer) {
        std::fprintf(stderr, "vexa-devhost: %s\n", answer.error().c_str());
        return 1;
    }
    std::fwrite(answer->text.data(), 1, answer->text.size(), answer->status == 0 ? stdout : stderr);
    // An answer with status 0 is printed on stdout and exits 0; status 2 exits 2; any other status
    // exits 1, with its text on stderr.
    return answer->status == 0 ? 0 : (answer->status == 2 ? 2 : 1);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    char exe[4096];
    // readlink returns -1 on failure and does not null-terminate, so only a positive length is
    // used, and argv[0] stands in otherwise.
    ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    std::string executable = n > 0 ? std::string(exe, static_cast<size_t>(n)) : argv[0];
    auto cl = vexa::host::parseCommandLine(args, executable);
    if (!cl) {
        std::fprintf(stderr, "vexa-devhost: %s\n", cl.error().c_str());
        // A command line that does not parse exits 2, while a failed start or control command
        // exits 1.
        return 2;
    }
    if (cl->help) {
        std::fputs(vexa::host::usageText(), stdout);
        return 0;
    }
    if (cl->ctl) {
        return runCtl(*cl);
    }
    // Termination signals are taken by sigwait below; every thread created from
    // here on inherits the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    // Every open handle is a descriptor: take all the process may have.
    rlimit files{};
    // The soft limit is raised to the hard limit only when it is lower; if setrlimit fails, the
    // old limit stays.
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        (void)::setrlimit(RLIMIT_NOFILE, &files);
    }

    auto host = vexa::host::DeviceHost::start(cl->host);
    if (!host) {
        vexa::host::logLine("%s", host.error().c_str());
        return 1;
    }
    // The line "ready" and READY=1 go out only after the host has started.
    std::fputs("ready\n", stdout);
    std::fflush(stdout);
    vexa::host::notifyServiceManager("READY=1");
    int sig = 0;
    sigwait(&stopSignals, &sig);
    vexa::host::notifyServiceManager("STOPPING=1");
    vexa::host::logLine("signal %d: shutting down", sig);
    (*host)->stop();
    // The host is stopped before it is released, so "stopped" is logged only after its shutdown is
    // done.
    host->reset();
    vexa::host::logLine("stopped");
    return 0;
}
