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

}  // namespace vexa::mqtt
