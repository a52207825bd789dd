// vexa-mqtt's settings: from the command line and an optional configuration file
// (the same settings plus TLS and user/password); the command line wins.
//
//   vexa-mqtt --broker HOST:PORT [--prefix vexa] [--host-name NAME]
//             [--writable BOARD:SLAVE[,...]] [--config FILE]
//
// The file: one "key = value" per line, '#' starts a comment; keys broker, prefix,
// host-name, writable (may repeat), tls-ca-file, tls-ca-path, tls-cert-file,
// tls-key-file, tls-insecure (true/false), username, password, client-id, keepalive.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/result.h"

namespace vexa::mqtt {

struct Writable {
    std::string board;
    std::uint16_t slave = 0;
    auto operator<=>(const Writable&) const = default;
};

struct Settings {
    std::string host;
    int port = 1883;
    bool brokerGiven = false;
    std::string prefix = "vexa";
    std::string hostName;  // default: the machine's host name
    std::set<Writable> writable;
    std::string clientId;  // default: vexa-mqtt-<host name>
    int keepalive = 30;    // seconds
    // TLS: on when a CA file or path is given.
    std::string tlsCaFile;
    std::string tlsCaPath;
    std::string tlsCertFile;
    std::string tlsKeyFile;
    bool tlsInsecure = false;  // skips the check of the broker's host name
    std::string username;
    std::string password;  // never logged
    // What the log should warn of (a password in a file others may read).
    std::vector<std::string> warnings;

    bool tls() const { return !tlsCaFile.empty() || !tlsCaPath.empty(); }
    bool isWritable(const std::string& board, std::uint16_t slave) const {
        return writable.count(Writable{board, slave}) != 0;
    }
    // The settings in one line for the log; the password only as "(set)".
    std::string describe() const;
};

// The settings of `args` (without the program name), reading the file of --config;
// the error names what is wrong. --help gives the error "help".
Result<Settings, std::string> parseSettings(const std::vector<std::string>& args);

// "HOST:PORT" ("[v6]:PORT" too).
bool parseBroker(const std::string& text, std::string& host, int& port);
// "BOARD:SLAVE[,BOARD:SLAVE...]", SLAVE hexadecimal with or without 0x.
bool parseWritable(const std::string& text, std::set<Writable>& into);

inline constexpr const char* kUsage =
    "usage: vexa-mqtt --broker HOST:PORT [--prefix vexa] [--host-name NAME]\n"
    "                 [--writable BOARD:SLAVE[,...]] [--config FILE]\n";

// kUsage with what the program does and every option (--help, the manual page).
inline constexpr const char* kHelp =
    "usage: vexa-mqtt --broker HOST:PORT [--prefix vexa] [--host-name NAME]\n"
    "                 [--writable BOARD:SLAVE[,...]] [--config FILE]\n"
    "\n"
    "Bridges the boards of this host to an MQTT broker: publishes each input\n"
    "slave's value on change (PREFIX/HOST/BOARD/in/0x205, retained), the slave\n"
    "list, the error status and the online/offline state (the offline one as the\n"
    "last will), and writes the output slaves listed as writable from\n"
    "PREFIX/HOST/BOARD/out/SLAVE/set, answering each write on .../result.\n"
    "\n"
    "Options:\n"
    "  --broker HOST:PORT   the broker ([v6]:PORT for IPv6)\n"
    "  --prefix PREFIX      the first level of every topic (default vexa)\n"
    "  --host-name NAME     the second level (default: this machine's name)\n"
    "  --writable LIST      BOARD:SLAVE,... the output slaves that may be written\n"
    "  --config FILE        \"key = value\" lines: the options above and client-id,\n"
    "                       keepalive, tls-ca-file, tls-ca-path, tls-cert-file,\n"
    "                       tls-key-file, tls-insecure, username, password (keep\n"
    "                       the file readable by the bridge's user only)\n"
    "  -h, --help           this text\n"
    "\n"
    "SIGINT or SIGTERM ends it cleanly (offline is published).\n";

}  // namespace vexa::mqtt
