// A library stand-in for in-process tests of the tools: boards with names, model
// names and board IDs, the result each call gives, the settings a board keeps,
// and a log of the calls made. One per process (the tools take plain function
// pointers); reset() between tests.
#pragma once

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "VexaInitSet/library_api.h"

namespace vexa::test {

struct FakeBoard {
    std::string name;
    std::string model;
    QorResult query = QOR_OK;  // what QorQueryDeviceName answers for it
    QorResult open = QOR_OK;   // what QorInit answers for it
};

struct FakeLibrary {
    std::vector<FakeBoard> boards;
    std::map<std::string, std::string> boardIds;  // what FindBoardId finds
    std::int16_t mode[5] = {3, 1, 0, 1, 0};       // the board's settings
    QorResult getResult = QOR_OK;
    QorResult setResult = QOR_OK;
    QorResult resetResult = QOR_OK;
    std::vector<std::string> calls;  // "QorInit QOR001", "QorSetInitMode 2 1 16 1 1 0 0", ...

    void reset() { *this = FakeLibrary{}; }
    // QorInit gives board i the id i + 1.
    bool opened(std::int32_t id) const {
        return id >= 1 && static_cast<size_t>(id) <= boards.size();
    }

    static FakeLibrary& instance() {
        static FakeLibrary library;
        return library;
    }

    static QorResult QORAPI queryDeviceName(std::int32_t index, char* name, char* model) {
        auto& f = instance();
        if (index < 0 || static_cast<size_t>(index) >= f.boards.size()) {
            return QOR_ERR_NO_MORE_DEVICE;
        }
        const FakeBoard& b = f.boards[static_cast<size_t>(index)];
        std::snprintf(name, QOR_DEVICE_NAME_SIZE, "%s", b.name.c_str());
        if (b.query == QOR_OK) {
            std::snprintf(model, QOR_DEVICE_NAME_SIZE, "%s", b.model.c_str());
        }
        return b.query;
    }
    static QorResult QORAPI init(const char* name, std::int16_t* id) {
        auto& f = instance();
        f.calls.push_back(std::string("QorInit ") + name);
        for (size_t i = 0; i < f.boards.size(); ++i) {
            if (f.boards[i].name == name && *name != '\0') {
                if (f.boards[i].open == QOR_OK) {
                    *id = static_cast<std::int16_t>(i + 1);
                }
                return f.boards[i].open;
            }
        }
        // As the library: the empty name matches a free slot, which cannot be opened.
        return *name == '\0' ? QOR_ERR_CREATE_FILE : QOR_ERR_DEVICE_NAME;
    }
    static QorResult QORAPI exit(std::int32_t id) {
        instance().calls.push_back("QorExit " + std::to_string(id));
        return QOR_OK;
    }
    static QorResult QORAPI errorString(std::int32_t code, char* text) {
        std::snprintf(text, QOR_ERROR_TEXT_SIZE, "text of %d", code);
        return QOR_OK;
    }
    static QorResult QORAPI getInitMode(std::int32_t id, std::int16_t* a, std::int16_t* b,
                                        std::int16_t* c, std::int16_t* d, std::int16_t* e,
                                        std::int16_t*, std::int16_t*) {
        auto& f = instance();
        f.calls.push_back("QorGetInitMode " + std::to_string(id));
        if (!f.opened(id)) {
            return QOR_ERR_ID;
        }
        if (f.getResult != QOR_OK) {
            return f.getResult;
        }
        *a = f.mode[0];
        *b = f.mode[1];
        *c = f.mode[2];
        *d = f.mode[3];
        *e = f.mode[4];
        return QOR_OK;
    }
    static QorResult QORAPI setInitMode(std::int32_t id, std::int32_t a, std::int32_t b,
                                        std::int32_t c, std::int32_t d, std::int32_t e,
                                        std::int32_t r1, std::int32_t r2) {
        auto& f = instance();
        char line[160];
        std::snprintf(line, sizeof line, "QorSetInitMode %d: %d %d %d %d %d %d %d", id, a, b, c, d,
                      e, r1, r2);
        f.calls.push_back(line);
        return f.opened(id) ? f.setResult : QOR_ERR_ID;
    }
    static QorResult QORAPI cpuReset(std::int32_t id) {
        auto& f = instance();
        f.calls.push_back("QorCpuReset " + std::to_string(id));
        return f.opened(id) ? f.resetResult : QOR_ERR_ID;
    }

    static initset::InitSetLibrary api() {
        initset::InitSetLibrary l{};
        l.devices = {&queryDeviceName, &init, &exit};
        l.init = &init;
        l.getErrorString = &errorString;
        l.getInitMode = &getInitMode;
        l.setInitMode = &setInitMode;
        l.cpuReset = &cpuReset;
        return l;
    }
    static devselect::BoardIdLookup boardIdLookup() {
        return [](const char* name, std::string& id) {
            auto& f = instance();
            auto it = f.boardIds.find(name);
            if (it != f.boardIds.end()) {
                id = it->second;
            }
        };
    }
};

}  // namespace vexa::test
