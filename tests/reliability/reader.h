// A well-behaved client process (reliability_reader_client) measured beside the
// clients a suite sets on the host: its reads' latencies, phase by phase.
#pragma once

#include <signal.h>

#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/host_fixture.h"

namespace vexa::reliability {

struct ReaderPhase {
    long reads = 0;
    long failed = 0;
    long p50us = 0;
    long p99us = 0;
    long maxUs = 0;
};

class Reader {
public:
    // Starts the client on `root` and waits for its first read to be possible;
    // null (and the reason in `why`) when it does not start.
    static std::unique_ptr<Reader> start(const std::string& root, std::string* why) {
        auto child = test::spawnProgram(
            "/usr/bin/env",
            {"VEXA_ROOT=" + root, test::testProgramPath("reliability_reader_client")});
        if (!child) {
            *why = child.error();
            return nullptr;
        }
        auto ready = (*child)->readLine();
        if (!ready || *ready != "ready") {
            *why = ready ? *ready : ready.error();
            return nullptr;
        }
        return std::unique_ptr<Reader>(new Reader(std::move(*child)));
    }

    // Starts the next phase.
    void mark() { child_->kill(SIGUSR1); }

    // Stops the client; its phases (empty when it failed).
    std::vector<ReaderPhase> finish() {
        child_->kill(SIGTERM);
        const std::string out = child_->readAll();
        std::vector<ReaderPhase> phases;
        if (child_->wait() != 0) {
            return phases;
        }
        std::istringstream lines(out);
        std::string line;
        while (std::getline(lines, line)) {
            ReaderPhase p;
            int k = 0;
            if (std::sscanf(line.c_str(), "phase %d reads %ld failed %ld p50 %ld p99 %ld max %ld",
                            &k, &p.reads, &p.failed, &p.p50us, &p.p99us, &p.maxUs) == 6) {
                phases.push_back(p);
            }
        }
        return phases;
    }

private:
    explicit Reader(std::unique_ptr<test::ChildProcess> child) : child_(std::move(child)) {}
    std::unique_ptr<test::ChildProcess> child_;
};

}  // namespace vexa::reliability
