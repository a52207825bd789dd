// A running host's resources as /proc shows them, and its board's open handles as
// `ctl devices` counts them.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "tests/support/host_fixture.h"

namespace vexa::reliability {

struct HostResources {
    int descriptors = -1;
    int threads = -1;
    long rssKiB = -1;
};

inline int directoryEntries(const std::string& path) {
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr) {
        return -1;
    }
    int count = 0;
    while (const dirent* entry = readdir(dir)) {
        count += entry->d_name[0] != '.' ? 1 : 0;
    }
    closedir(dir);
    return count;
}

inline HostResources resourcesOf(pid_t pid) {
    const std::string proc = "/proc/" + std::to_string(pid);
    HostResources r;
    r.descriptors = directoryEntries(proc + "/fd");
    r.threads = directoryEntries(proc + "/task");
    std::ifstream status(proc + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            r.rssKiB = std::stol(line.substr(6));
        }
    }
    return r;
}

// The open handles of every interface, summed, from `ctl devices`; -1 when the
// host does not answer.
inline int openHandles(const test::HostProcess& host) {
    const auto devices = host.ctl({"devices"});
    if (devices.status != 0) {
        return -1;
    }
    int handles = 0;
    for (std::size_t at = devices.out.find("handles "); at != std::string::npos;
         at = devices.out.find("handles ", at + 8)) {
        handles += std::stoi(devices.out.substr(at + 8));
    }
    return handles;
}

// The host's request ledger (`ctl ledger`): figure name -> value ("dispatched",
// "pended", ..., each violation kind, "violations"); empty when the host does not
// answer.
inline std::map<std::string, std::uint64_t> ledgerOf(const test::HostProcess& host) {
    std::map<std::string, std::uint64_t> figures;
    const auto answer = host.ctl({"ledger"});
    if (answer.status != 0) {
        return figures;
    }
    std::istringstream lines(answer.out);
    std::string name;
    std::string value;
    while (lines >> name >> value) {
        if (!value.empty() && value[0] >= '0' && value[0] <= '9') {
            figures[name] = std::stoull(value);
        }
    }
    return figures;
}

// Asks `probe` until it holds or the process time limit passes (the host ends a
// closed client's connection on its own threads, shortly after the client's end).
inline bool eventually(const std::function<bool()>& probe) {
    const auto deadline = std::chrono::steady_clock::now() + test::kProcessTimeout;
    while (!probe()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace vexa::reliability
