#include <cstdio>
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
        const std::string temp = path + ".tmp";
        {
            std::ofstream out(temp, std::ios::binary | std::ios::trunc);
            out << j.dump(2) << '\n';
            out.flush();
            if (!out) {
                std::remove(temp.c_str());
                return false;
            }
        }
        return std::rename(temp.c_str(), path.c_str()) == 0;
    };
    return p;
}

}  // namespace vexa::board
