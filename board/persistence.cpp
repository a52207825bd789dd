/*
 * Binds a load and save hook pair to one file path, which both lambdas capture by value. Load
 * reads the whole file as JSON and returns nullopt on any miss: unreadable, malformed, not an
 * object, wrong settings count, or a value over its limit. Save writes the two keys as indented
 * JSON to a fresh neighbour file, sets its mode to 0644, syncs it and renames it over the path.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "board/board.h"

namespace vexa::board {

Persistence filePersistence(std::string path) {
    Persistence p;
    p.load = [path]() -> std::optional<PersistentState> {
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            return std::nullopt;
        }
        std::ostringstream text;
        text << in.rdbuf();
        // With exceptions off, malformed text yields a discarded value instead of throwing, so a
        // corrupt file loads as no state.
        const auto j = nlohmann::json::parse(text.str(), nullptr, false);
        if (j.is_discarded() || !j.is_object()) {
            return std::nullopt;
        }
        const auto settings = j.find("settings");
        const auto version = j.find("firmware_version");
        if (settings == j.end() || !settings->is_array() ||
            settings->size() != hw::SETTINGS_COUNT || version == j.end() ||
            !version->is_number_unsigned() || version->get<std::uint64_t>() > 0xFFFF) {
            return std::nullopt;
        }
        PersistentState state;
        for (int i = 0; i < hw::SETTINGS_COUNT; ++i) {
            const auto& v = (*settings)[i];
            // Each setting is checked against its own maximum, and one bad value rejects the whole
            // file, so no partial state is loaded.
            if (!v.is_number_unsigned() || v.get<std::uint64_t>() > hw::SETTING_MAX[i]) {
                return std::nullopt;
            }
            state.settings[i] = static_cast<std::uint16_t>(v.get<std::uint64_t>());
        }
        state.firmwareVersion = static_cast<std::uint16_t>(version->get<std::uint64_t>());
        return state;
    };
    p.save = [path](const PersistentState& state) {
        nlohmann::json j;
        j["settings"] = state.settings;
        j["firmware_version"] = state.firmwareVersion;
        const std::string text = j.dump(2) + "\n";
        // A new file of a name nobody can foresee, in the same directory, made
        // without following a link (mkstemp: O_CREAT | O_EXCL), then renamed over
        // the state file: a link planted at any name is replaced, never followed.
        std::string temp = path + ".XXXXXX";
        const int fd = ::mkstemp(temp.data());
        if (fd < 0) {
            return false;
        }
        bool ok = ::fchmod(fd, 0644) == 0;
        // write may store fewer bytes than asked, so this loops. EINTR retries without advancing,
        // and any other result of zero or less ends the loop with ok false.
        for (size_t done = 0; ok && done < text.size();) {
            const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            ok = n > 0;
            done += ok ? static_cast<size_t>(n) : 0;
        }
        // fsync and close run even after a failed write, so the descriptor is always closed. The
        // rename happens only if every step succeeded, and otherwise the old state file is left as
        // it was.
        ok = ::fsync(fd) == 0 && ok;
        ok = ::close(fd) == 0 && ok;
        ok = ok && ::rename(temp.c_str(), path.c_str()) == 0;
        if (!ok) {
            ::unlink(temp.c_str());
        }
        return ok;
    };
    return p;
}

}  // namespace vexa::board
