/*
 * Turns the command line and any --config files of key = value lines into one Settings.
 * parseSettings first reads every --config file into a single Settings, in order, then copies it
 * and applies the command-line options on top, so the command line wins. Both sources go through
 * apply, which checks a key's value and sets its field. Afterwards it requires a broker, takes the
 * host name from the machine and the client id from the host name when they are missing, and
 * requires the certificate and key files together; "help" as the error means a help request.
 */
#include "mqtt/settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "mqtt/topics.h"

namespace vexa::mqtt {
namespace {

// Strips spaces, tabs and carriage returns from both ends; an all-blank text gives an empty
// string, e.g. " a b\r" gives "a b".
std::string trim(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

bool parseInt(const std::string& text, int min, int max, int& value) {
    // strtol alone would read "" as 0 with end at the terminator, so an empty text must be refused
    // here.
    if (text.empty()) {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    const long parsed = std::strtol(text.c_str(), &end, 10);
    // errno catches a number too large for long; *end refuses trailing text such as "12x"; on any
    // failure `value` keeps its old contents.
    if (errno != 0 || *end != '\0' || parsed < min || parsed > max) {
        return false;
    }
    value = static_cast<int>(parsed);
    return true;
}

// One setting by its key; false with `error` set when the key or value is wrong.
bool apply(Settings& s, const std::string& key, const std::string& value, std::string& error) {
    if (key == "broker") {
        if (!parseBroker(value, s.host, s.port)) {
            error = "broker is HOST:PORT, not " + value;
            return false;
        }
        // Records that a broker came from the file or the command line; parseSettings refuses to
        // go on without one.
        s.brokerGiven = true;
    } else if (key == "prefix") {
        if (!validTopicLevel(value)) {
            error = "prefix " + value + " is not one topic level (no /, + or #)";
            return false;
        }
        s.prefix = value;
    } else if (key == "host-name") {
        if (!validTopicLevel(value)) {
            error = "host-name " + value + " is not one topic level (no /, + or #)";
            return false;
        }
        s.hostName = value;
    } else if (key == "writable") {
        if (!parseWritable(value, s.writable)) {
            error = "writable is BOARD:SLAVE[,...] with SLAVE hexadecimal, not " + value;
            return false;
        }
    } else if (key == "client-id") {
        s.clientId = value;
    } else if (key == "keepalive") {
        if (!parseInt(value, 5, 65535, s.keepalive)) {
            error = "keepalive is 5-65535 seconds";
            return false;
        }
    } else if (key == "tls-ca-file") {
        s.tlsCaFile = value;
    } else if (key == "tls-ca-path") {
        s.tlsCaPath = value;
    } else if (key == "tls-cert-file") {
        s.tlsCertFile = value;
    } else if (key == "tls-key-file") {
        s.tlsKeyFile = value;
    } else if (key == "tls-insecure") {
        if (value != "true" && value != "false") {
            error = "tls-insecure is true or false";
            return false;
        }
        s.tlsInsecure = value == "true";
    } else if (key == "username") {
        s.username = value;
    } else if (key == "password") {
        s.password = value;
    } else {
        error = "unknown setting " + key;
        return false;
    }
    return true;
}

// Applies each line to `s` as it is read, so lines before a bad one have already changed `s`. A
// '#' starts a comment anywhere on the line, so no value can hold '#'.
bool readFile(const std::string& path, Settings& s, std::string& error) {
    std::ifstream in(path);
    if (!in) {
        error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        const auto hash = line.find('#');
        line = trim(hash == std::string::npos ? line : line.substr(0, hash));
        if (line.empty()) {
            continue;
        }
        const auto eq = line.find('=');
        // Only the first '=' splits the line, so "password = a=b" gives the key password and the
        // value a=b.
        if (eq == std::string::npos) {
            error = path + ":" + std::to_string(number) + ": not \"key = value\"";
            return false;
        }
        std::string why;
        if (!apply(s, trim(line.substr(0, eq)), trim(line.substr(eq + 1)), why)) {
            // The value is not repeated: it may be the password.
            error = path + ":" + std::to_string(number) + ": " +
                    (trim(line.substr(0, eq)) == "password" ? "bad password line" : why);
            return false;
        }
    }
    return true;
}

}  // namespace

// Splits at the last colon, so "[::1]:1883" gives the name "[::1]", then "::1" once the brackets
// are dropped, and port 1883. A leading colon is refused because the host would be empty; host and
// port change only on success.
bool parseBroker(const std::string& text, std::string& host, int& port) {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) {
        return false;
    }
    std::string name = text.substr(0, colon);
    // The size check keeps "[]" from being stripped to an empty host.
    if (name.size() > 2 && name.front() == '[' && name.back() == ']') {
        name = name.substr(1, name.size() - 2);
    }
    int number = 0;
    if (!parseInt(text.substr(colon + 1), 1, 65535, number)) {
        return false;
    }
    host = name;
    port = number;
    return true;
}

// Comma-separated BOARD:SLAVE items, each trimmed. All parse into a scratch set and join `into`
// only when every item is good, so one bad item leaves `into` unchanged. A repeated option adds to
// earlier entries instead of replacing them.
bool parseWritable(const std::string& text, std::set<Writable>& into) {
    std::set<Writable> parsed;
    std::size_t start = 0;
    // With <=, an empty text or a trailing comma yields an empty item, which has no colon and
    // fails.
    while (start <= text.size()) {
        const auto comma = text.find(',', start);
        const std::string item = trim(
            text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        const auto colon = item.rfind(':');
        std::uint16_t slave = 0;
        if (colon == std::string::npos || colon == 0 || !validTopicLevel(item.substr(0, colon)) ||
            !parseSlaveId(item.substr(colon + 1), slave)) {
            return false;
        }
        parsed.insert(Writable{item.substr(0, colon), slave});
        if (comma == std::string::npos) {
            break;
        }
        start = comma + 1;
    }
    into.insert(parsed.begin(), parsed.end());
    return true;
}

// One summary line; for the password it tells only whether one is set.
std::string Settings::describe() const {
    std::string text = "broker " + host + ":" + std::to_string(port) + ", topics " + prefix + "/" +
                       hostName + "/..., client " + clientId;
    text += tls() ? ", TLS" : ", no TLS";
    if (!username.empty()) {
        text += ", user " + username + (password.empty() ? "" : " (password set)");
    }
    text += ", writable:";
    if (writable.empty()) {
        text += " none";
    }
    for (const Writable& w : writable) {
        text += " " + w.board + ":" + slaveText(w.slave);
    }
    return text;
}

Result<Settings, std::string> parseSettings(const std::vector<std::string>& args) {
    Settings fromFile;
    // The config file first, so that the command line wins.
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--config") {
            if (i + 1 >= args.size()) {
                return Err{std::string("--config takes a file")};
            }
            std::string error;
            if (!readFile(args[i + 1], fromFile, error)) {
                return Err{error};
            }
            struct stat st {};
            // Permission bits 077 are any access by group or others; this only adds a warning and
            // does not fail.
            if (!fromFile.password.empty() && ::stat(args[i + 1].c_str(), &st) == 0 &&
                (st.st_mode & 077) != 0) {
                fromFile.warnings.push_back(args[i + 1] +
                                            " holds a password and others may read it "
                                            "(chmod 600)");
            }
        }
    }
    Settings s = fromFile;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--help" || arg == "-h") {
            return Err{std::string("help")};
        }
        // Each argument must be --KEY followed by a value; an option left without a value is
        // refused. --help is checked first, so it works in any position.
        if (arg.rfind("--", 0) != 0 || i + 1 >= args.size()) {
            return Err{"unexpected argument " + arg};
        }
        const std::string key = arg.substr(2);
        const std::string& value = args[++i];
        // Already read in the first pass; its value is skipped here.
        if (key == "config") {
            continue;
        }
        // Only these four settings come from the command line; TLS, user and password come only
        // from the file.
        if (key != "broker" && key != "prefix" && key != "host-name" && key != "writable") {
            return Err{"unknown option " + arg};
        }
        std::string error;
        if (!apply(s, key, value, error)) {
            return Err{error};
        }
    }
    if (!s.brokerGiven) {
        return Err{std::string("no broker: give --broker HOST:PORT (or broker = in the file)")};
    }
    if (s.hostName.empty()) {
        char name[256] = {};
        // Passing one byte less than the zeroed buffer keeps a terminator even if the name is cut
        // short.
        if (::gethostname(name, sizeof name - 1) != 0 || !validTopicLevel(name)) {
            return Err{std::string("the machine's host name is no topic level: give --host-name")};
        }
        s.hostName = name;
    }
    if (s.clientId.empty()) {
        s.clientId = "vexa-mqtt-" + s.hostName;
    }
    // The negated emptiness tests differ exactly when one file is given without the other.
    if (!s.tlsCertFile.empty() != !s.tlsKeyFile.empty()) {
        return Err{std::string("tls-cert-file and tls-key-file go together")};
    }
    return s;
}

}  // namespace vexa::mqtt
