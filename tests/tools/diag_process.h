// VexaDiag run as its own process, headless, on a copy of the system root with
// vexa-devhost and a simulated board: one-shot runs with a script file, and
// sessions whose steps the test sends while the program runs (standard input is a
// FIFO), so that `ctl sim` can change the bus between steps.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/host_fixture.h"

namespace vexa::test {

// A running VexaDiag fed step by step.
class DiagSession {
public:
    DiagSession(std::unique_ptr<ChildProcess> child, int fifo, std::string errFile)
        : child_(std::move(child)), fifo_(fifo), errFile_(std::move(errFile)) {
        // A program that ended early makes writes fail instead of ending the test.
        ::signal(SIGPIPE, SIG_IGN);
    }
    ~DiagSession() { closeInput(); }

    void send(const std::string& steps) {
        const std::string text = steps.back() == '\n' ? steps : steps + "\n";
        ASSERT_EQ(::write(fifo_, text.data(), text.size()), static_cast<ssize_t>(text.size()))
            << "the program ended";
    }
    // The lines the program prints up to the first one that starts with `prefix`
    // (included); the lines so far and "<missing PREFIX>" when the output ends first.
    // With `other`, a line that starts with it ends the reading too.
    std::string readUntil(const std::string& prefix, const std::string& other = {}) {
        std::string lines;
        for (;;) {
            auto line = child_->readLine();
            if (!line) {
                return lines + "<missing " + prefix + ">";
            }
            lines += *line + "\n";
            if (line->rfind(prefix, 0) == 0 || (!other.empty() && line->rfind(other, 0) == 0)) {
                return lines;
            }
        }
    }
    // A dump of dialog 102, read to its last control.
    std::string dumpMain() {
        send("dump");
        return readUntil("1013 button");
    }
    // Dumps of the active window every 20 ms, read to the line that starts with
    // `last` (or to the text of a progress box, 1024, while one is up), until one
    // contains `part` (at most 30 s); that dump, or the last one.
    std::string dumpUntil(const std::string& last, const std::string& part) {
        std::string dump;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            send("sleep 20\ndump");
            dump = readUntil(last, "1024 static");
            if (dump.find(part) != std::string::npos) {
                break;
            }
        }
        return dump;
    }
    void closeInput() {
        if (fifo_ >= 0) {
            ::close(fifo_);
            fifo_ = -1;
        }
    }
    // Ends the input and waits: the exit status, the rest of the output, stderr.
    int finish(std::string* rest = nullptr, std::string* err = nullptr) {
        closeInput();
        std::string out = child_->readAll();
        const int status = child_->wait();
        if (rest != nullptr) {
            *rest = out;
        }
        if (err != nullptr) {
            std::ifstream in(errFile_);
            std::ostringstream text;
            text << in.rdbuf();
            *err = text.str();
        }
        return status;
    }

private:
    std::unique_ptr<ChildProcess> child_;
    int fifo_;
    std::string errFile_;
};

class DiagProcess : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = tempRoot_.path();
        for (const char* file : {"registry.db", "registry.db-wal", "registry.db-shm"}) {
            std::filesystem::remove(root_ + "/" + file);
        }
    }
    void TearDown() override {
        if (host_) {
            EXPECT_EQ(host_->stop(), 0) << host_->stderrText();
        }
    }

    void startHost(const std::vector<std::string>& boards = {"--board", "sim"}) {
        auto host = HostProcess::start(root_, boards);
        ASSERT_TRUE(host) << host.error();
        host_ = std::move(host).value();
    }
    ProgramResult ctl(const std::vector<std::string>& words) { return host_->ctl(words); }

    std::string program() const { return binDir() + "/VexaDiag"; }

    std::vector<std::string> environment(const std::string& locale,
                                         const std::string& script) const {
        return {"VEXA_ROOT=" + root_, "LC_ALL=" + locale, "VEXA_UI=headless",
                "VEXA_UI_SCRIPT=" + script};
    }

    struct Run {
        int status = -1;
        std::string out;
        std::string err;
    };
    // Runs the program with `script` to its end.
    Run run(const std::string& script, const std::vector<std::string>& arguments = {},
            const std::string& locale = "C") {
        const std::string scriptFile = root_ + "/script.txt";
        std::ofstream(scriptFile) << script;
        std::vector<std::string> args = environment(locale, scriptFile);
        args.push_back(program());
        args.insert(args.end(), arguments.begin(), arguments.end());
        const std::string errFile = root_ + "/diag-stderr.txt";
        ProgramResult r = runProgram("/usr/bin/env", args, errFile);
        std::ifstream in(errFile);
        std::ostringstream err;
        err << in.rdbuf();
        return Run{r.status, r.out, err.str()};
    }

    // Starts the program with its steps coming from the test.
    std::unique_ptr<DiagSession> session(const std::vector<std::string>& arguments = {"QOR000"},
                                         const std::string& locale = "C") {
        const std::string fifo = root_ + "/steps.fifo";
        std::filesystem::remove(fifo);
        EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        std::string command = "exec /usr/bin/env";
        for (const std::string& word : environment(locale, "-")) {
            command += " '" + word + "'";
        }
        command += " '" + program() + "'";
        for (const std::string& word : arguments) {
            command += " '" + word + "'";
        }
        command += " < '" + fifo + "'";
        const std::string errFile = root_ + "/session-stderr.txt";
        auto child = spawnProgram("/bin/sh", {"-c", command}, errFile);
        EXPECT_TRUE(child) << (child ? "" : child.error());
        if (!child) {
            return nullptr;
        }
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        EXPECT_GE(fd, 0);
        return std::make_unique<DiagSession>(std::move(child).value(), fd, errFile);
    }

    static bool contains(const std::string& text, const std::string& part) {
        return text.find(part) != std::string::npos;
    }

    TempRoot tempRoot_;
    std::string root_;
    std::unique_ptr<HostProcess> host_;
};

}  // namespace vexa::test
