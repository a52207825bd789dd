// The set-up of the benchmarks that measure the library against vexa-devhost: their
// common options, a private copy of the system root, and the host process. Each
// exits the program with a message when it cannot do its part.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace vexa::bench {

struct HostOptions {
    int iterations = 2000;
    std::string hostProgram;           // default: the build's vexa-devhost
    std::filesystem::path sourceRoot;  // default: the build's system root
};

// Parses [--iterations N] [--host PATH] [--root DIR]; on anything else prints the
// usage line of `program` and exits with 2.
HostOptions parseHostOptions(int argc, char** argv, const char* program);

// A copy of `source` in a new temporary directory named after `prefix`, without its
// registry database, named by VEXA_ROOT for this process and the processes it starts.
// The directory goes away with the object.
class PrivateRoot {
public:
    PrivateRoot(const std::filesystem::path& source, const std::string& prefix);
    ~PrivateRoot();
    PrivateRoot(const PrivateRoot&) = delete;
    PrivateRoot& operator=(const PrivateRoot&) = delete;

    // The temporary directory; the root is its "root" folder, and other files may
    // be put beside it.
    const std::filesystem::path& dir() const { return dir_; }
    std::filesystem::path root() const { return dir_ / "root"; }

private:
    std::filesystem::path dir_;
};

// vexa-devhost on `root` serving `board` (its --board argument) until destroyed;
// constructed once the host printed "ready". Destruction stops it and waits for it.
class DevHost {
public:
    DevHost(const std::string& program, const std::filesystem::path& root,
            const std::string& board);
    // One --board argument per entry of `boards`, in order.
    DevHost(const std::string& program, const std::filesystem::path& root,
            const std::vector<std::string>& boards);
    ~DevHost();
    pid_t pid() const { return pid_; }
    DevHost(const DevHost&) = delete;
    DevHost& operator=(const DevHost&) = delete;

private:
    pid_t pid_ = -1;
    int out_ = -1;
};

// The control socket of the host serving `root`; ends the program when there is
// none to be found.
std::string controlSocketOf(const std::filesystem::path& root);

// One control command on `socket`: its answer, or the program ends with the
// command and what failed.
std::string ctl(const std::string& socket, const std::vector<std::string>& words);

// The bus-cycle period of simulated board 0 in microseconds (its dump's
// "period N ns"); 0 when the dump does not say.
double cyclePeriodUs(const std::string& socket);

}  // namespace vexa::bench
