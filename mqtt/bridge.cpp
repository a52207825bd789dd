#include "mqtt/bridge.h"

#include <nlohmann/json.hpp>

#include "cli/status_words.h"
#include "mqtt/log.h"
#include "mqtt/topics.h"
#include "vexa.h"

namespace vexa::mqtt {
namespace {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::system_clock;

// How often the bridge thread looks for boards and asks the open ones whether they
// are still there (the notification thread says nothing when a board goes away).
constexpr auto kTick = std::chrono::seconds(1);
constexpr auto kGoodbyeLimit = std::chrono::milliseconds(2000);

// The bridge's own answers to a write, outside the library's codes.
constexpr long long kRefused = -1;     // the slave is not listed as writable
constexpr long long kBadRequest = -2;  // the topic's slave or the payload is no number
constexpr long long kAbsent = -3;      // the board is not open here now

bool isInputSide(std::uint16_t slave) {
    return (slave & 0xFF00) == 0x0200;
}

std::string errorText(QorResult code) {
    char text[QOR_ERROR_TEXT_SIZE] = {};
    if (QorGetErrorString(static_cast<std::int32_t>(code), text) != QOR_OK) {
        return "?";
    }
    return text;
}

std::string dump(const Json& json) {
    return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

struct Bridge::Board {
    struct Slave {
        std::uint16_t id;
        const char* kind;
        std::uint16_t inputs;
        std::uint16_t outputs;
    };

    Bridge* bridge = nullptr;
    std::string name;
    std::string model;          // bridge thread only
    std::string lastOpenError;  // bridge thread only: logged once per kind of failure
    // Guards the fields below. Taken by the notification thread for each notice and by
    // the bridge thread to open, close and republish; held across a read and the
    // publish of what it read, so a board's messages leave in the order of its reads.
    // Never held while QorExit waits for the notification thread. Before libmosquitto's
    // own locks.
    std::mutex lock;
    bool open = false;
    std::int16_t id = -1;
    std::vector<Slave> slaves;
    std::vector<std::int16_t> inputs;             // input-side slaves with input points
    std::map<std::uint16_t, std::uint64_t> last;  // the value last published per input slave

    // Under the bridge's changedLock_: the input slaves (low byte of 0x2NN) with notices
    // the reader thread has not read yet, and whether the board is in its pending list.
    std::bitset<256> changed;
    bool queued = false;
};

Bridge::Bridge(Settings settings) : settings_(std::move(settings)) {}

Bridge::~Bridge() = default;

std::string Bridge::boardTopic(const std::string& board) const {
    return mqtt::boardTopic(settings_.prefix, settings_.hostName, board);
}

Broker::Will Bridge::will() const {
    return {hostTopic(settings_.prefix, settings_.hostName) + "/status", "offline"};
}

void Bridge::stop() {
    {
        std::lock_guard<std::mutex> guard(queueLock_);
        stopping_ = true;
    }
    queued_.notify_all();
}

bool Bridge::run() {
    auto broker = Broker::create(settings_, will(),
                                 {[this] { onConnected(); },
                                  [this](const std::string& topic, const std::string& payload) {
                                      onMessage(topic, payload);
                                  }});
    if (!broker) {
        logLine("%s", broker.error().c_str());
        return false;
    }
    broker_ = std::move(broker).value();
    logLine("%s", settings_.describe().c_str());
    for (const std::string& warning : settings_.warnings) {
        logLine("warning: %s", warning.c_str());
    }
    broker_->start();
    reader_ = std::thread([this] { readChanged(); });

    auto nextTick = std::chrono::steady_clock::now();
    for (;;) {
        std::deque<Work> batch;
        {
            std::unique_lock<std::mutex> guard(queueLock_);
            queued_.wait_until(guard, nextTick, [this] { return stopping_ || !work_.empty(); });
            if (stopping_) {
                break;
            }
            batch.swap(work_);
        }
        for (const Work& w : batch) {
            if (w.kind == Work::Republish) {
                for (auto& [name, board] : boards_) {
                    publishAll(*board);
                }
            } else {
                write(w.topic, w.payload);
            }
        }
        if (std::chrono::steady_clock::now() >= nextTick) {
            tick();
            nextTick = std::chrono::steady_clock::now() + kTick;
        }
    }
    logLine("stopping");
    {
        std::lock_guard<std::mutex> guard(changedLock_);
        readerStopping_ = true;
    }
    changedCv_.notify_all();
    reader_.join();
    for (auto& [name, board] : boards_) {
        close(*board, nullptr);
    }
    broker_->finish(Broker::Will{will().topic, "offline"}, kGoodbyeLimit);
    broker_.reset();
    return true;
}

// ---- broker's network thread ----

void Bridge::onConnected() {
    const std::string host = hostTopic(settings_.prefix, settings_.hostName);
    broker_->subscribe(host + "/+/out/+/set", 1);
    broker_->publish(host + "/status", "online", 1, true);
    {
        std::lock_guard<std::mutex> guard(queueLock_);
        work_.push_back({Work::Republish, {}, {}});
    }
    queued_.notify_all();
}

void Bridge::onMessage(const std::string& topic, const std::string& payload) {
    {
        std::lock_guard<std::mutex> guard(queueLock_);
        work_.push_back({Work::Write, topic, payload});
    }
    queued_.notify_all();
}

// ---- notification threads ----

// Only marks the slave: the notification thread goes on with the next notice at once,
// and the reader thread reads every slave marked meanwhile in one request.
void Bridge::onInput(std::uint32_t, std::uintptr_t wParam, std::intptr_t, void* user) {
    auto& board = *static_cast<Board*>(user);
    Bridge& bridge = *board.bridge;
    const auto slave = static_cast<std::uint16_t>((wParam >> 16) & 0xFFFF);
    if (!isInputSide(slave)) {
        return;
    }
    {
        std::lock_guard<std::mutex> guard(bridge.changedLock_);
        board.changed.set(slave & 0xFF);
        if (!board.queued) {
            board.queued = true;
            bridge.pending_.push_back(&board);
        }
    }
    bridge.changedCv_.notify_one();
}

void Bridge::readChanged() {
    for (;;) {
        std::vector<std::pair<Board*, std::bitset<256>>> batch;
        {
            std::unique_lock<std::mutex> guard(changedLock_);
            changedCv_.wait(guard, [this] { return readerStopping_ || !pending_.empty(); });
            if (readerStopping_) {
                return;
            }
            for (Board* board : pending_) {
                batch.emplace_back(board, board->changed);
                board->changed.reset();
                board->queued = false;
            }
            pending_.clear();
        }
        for (auto& [board, slaves] : batch) {
            std::lock_guard<std::mutex> guard(board->lock);
            if (!board->open) {
                continue;
            }
            std::int16_t ids[256];
            std::uint64_t values[256];
            std::int32_t count = 0;
            for (int k = 0; k < 256; ++k) {
                if (slaves.test(static_cast<std::size_t>(k))) {
                    ids[count++] = static_cast<std::int16_t>(0x200 | k);
                }
            }
            for (std::int32_t at = 0; at < count; at += 127) {
                const std::int32_t n = std::min<std::int32_t>(127, count - at);
                if (QorReadMultiData(board->id, n, &ids[at], &values[at]) != QOR_OK) {
                    break;  // the board is going away; the bridge thread's probe tells
                }
                for (std::int32_t i = at; i < at + n; ++i) {
                    const auto slave = static_cast<std::uint16_t>(ids[i]);
                    const auto last = board->last.find(slave);
                    if (last == board->last.end() || last->second != values[i]) {
                        publishValue(*board, slave, values[i]);
                    }
                }
            }
        }
    }
}

void Bridge::onErrorStatus(std::uint32_t, std::uintptr_t, std::intptr_t, void* user) {
    auto& board = *static_cast<Board*>(user);
    std::lock_guard<std::mutex> guard(board.lock);
    if (board.open) {
        board.bridge->publishErrors(board);
    }
}

// ---- publishing, under the board's lock ----

void Bridge::publishValue(Board& board, std::uint16_t slave, std::uint64_t value) {
    board.last[slave] = value;
    broker_->publish(boardTopic(board.name) + "/in/" + slaveText(slave),
                     valuePayload(value, Clock::now()), 1, true);
}

void Bridge::publishErrors(Board& board) {
    std::uint32_t master = 0;
    std::int16_t count = 0;
    std::int16_t ids[QOR_MAX_SLAVES];
    std::uint32_t status[QOR_MAX_SLAVES];
    const QorResult result = QorGetErrorStatus(board.id, &master, &count, ids, status, 0);
    if (result != QOR_OK) {
        return;
    }
    Json slaves = Json::array();
    for (int i = 0; i < count && i < QOR_MAX_SLAVES; ++i) {
        slaves.push_back({{"id", slaveText(static_cast<std::uint16_t>(ids[i]))},
                          {"status", status[i]},
                          {"words", qor::slaveWords(status[i])}});
    }
    const Json doc = {{"master", {{"flags", master}, {"words", qor::masterWords(master)}}},
                      {"count", count},
                      {"slaves", slaves},
                      {"time", isoTime(Clock::now())}};
    broker_->publish(boardTopic(board.name) + "/errors", dump(doc), 1, true);
}

void Bridge::publishSlaves(Board& board) {
    Json list = Json::array();
    for (const Board::Slave& s : board.slaves) {
        const std::uint16_t id = s.id;
        list.push_back({{"id", slaveText(id)},
                        {"kind", s.kind},
                        {"inputs", s.inputs},
                        {"outputs", s.outputs},
                        {"writable", s.outputs != 0 && settings_.isWritable(board.name, id)}});
    }
    const Json doc = {{"model", board.model}, {"count", board.slaves.size()}, {"slaves", list}};
    broker_->publish(boardTopic(board.name) + "/slaves", dump(doc), 1, true);
}

void Bridge::publishBoardStatus(Board& board, const char* status) {
    broker_->publish(boardTopic(board.name) + "/status", status, 1, true);
}

// ---- bridge thread ----

void Bridge::publishAll(Board& board) {
    std::lock_guard<std::mutex> guard(board.lock);
    if (!board.open) {
        return;
    }
    publishBoardStatus(board, "present");
    publishSlaves(board);
    publishErrors(board);
    const auto now = Clock::now();
    for (std::size_t at = 0; at < board.inputs.size(); at += 127) {
        const std::size_t n = std::min<std::size_t>(127, board.inputs.size() - at);
        std::uint64_t values[127];
        if (QorReadMultiData(board.id, static_cast<std::int32_t>(n), &board.inputs[at], values) !=
            QOR_OK) {
            return;
        }
        for (std::size_t i = 0; i < n; ++i) {
            const auto slave = static_cast<std::uint16_t>(board.inputs[at + i]);
            board.last[slave] = values[i];
            broker_->publish(boardTopic(board.name) + "/in/" + slaveText(slave),
                             valuePayload(values[i], now), 1, true);
        }
    }
}

void Bridge::tick() {
    discover();
    for (auto& [name, board] : boards_) {
        bool open = false;
        std::int16_t id = -1;
        {
            std::lock_guard<std::mutex> guard(board->lock);
            open = board->open;
            id = board->id;
        }
        if (!open) {
            this->open(*board);
            continue;
        }
        std::uint16_t words[16];
        const QorResult probe = QorReadRawData(id, words);
        if (probe == QOR_ERR_DRIVER_CALL || probe == QOR_ERR_ID) {
            close(*board, "is gone");
        }
    }
}

void Bridge::discover() {
    for (std::int32_t index = 0;; ++index) {
        char name[QOR_DEVICE_NAME_SIZE] = {};
        char model[QOR_DEVICE_NAME_SIZE] = {};
        const QorResult result = QorQueryDeviceName(index, name, model);
        if (result != QOR_OK && result != QOR_ERR_IN_USE) {
            return;
        }
        auto& board = boards_[name];
        if (!board) {
            board = std::make_unique<Board>();
            board->bridge = this;
            board->name = name;
            if (!validTopicLevel(board->name)) {
                logLine("board %s: its name is no topic level; left out", name);
            }
        }
        if (result == QOR_OK) {
            board->model = model;
        }
    }
}

void Bridge::open(Board& board) {
    if (!validTopicLevel(board.name)) {
        return;
    }
    auto refuse = [&](const char* call, QorResult code) {
        const std::string why =
            std::string(call) + " : " + std::to_string(code) + " : " + errorText(code);
        if (why != board.lastOpenError) {
            logLine("board %s cannot be opened: %s", board.name.c_str(), why.c_str());
            board.lastOpenError = why;
        }
    };
    std::int16_t id = -1;
    QorResult result = QorInit(board.name.c_str(), &id);
    if (result != QOR_OK) {
        refuse("QorInit", result);
        return;
    }
    std::int16_t count = 0;
    std::int16_t ids[QOR_MAX_SLAVES];
    std::uint16_t word27[QOR_MAX_SLAVES], word28[QOR_MAX_SLAVES];
    std::uint16_t inputs[QOR_MAX_SLAVES], outputs[QOR_MAX_SLAVES];
    result = QorGetSlaveInfo(id, &count, ids, word27, word28, inputs, outputs, 0);
    if (result != QOR_OK) {
        refuse("QorGetSlaveInfo", result);
        QorExit(id);
        return;
    }
    registerNotices(board, id, count, ids, inputs, outputs);
    logLine("board %s open: %zu slaves, %zu inputs reported", board.name.c_str(),
            board.slaves.size(), board.inputs.size());
    // The state as it stands now; from here on each notice publishes its change. While
    // no broker is connected, the republish that follows the connection does it.
    if (broker_->connected()) {
        publishAll(board);
    }
}

void Bridge::registerNotices(Board& board, std::int16_t id, int count, const std::int16_t* ids,
                             const std::uint16_t* inputs, const std::uint16_t* outputs) {
    std::lock_guard<std::mutex> guard(board.lock);
    board.id = id;
    board.slaves.clear();
    board.inputs.clear();
    board.last.clear();
    for (int i = 0; i < count && i < QOR_MAX_SLAVES; ++i) {
        const auto slave = static_cast<std::uint16_t>(ids[i]);
        const char* kind = inputs[i] != 0 && outputs[i] != 0 ? "mixed"
                           : inputs[i] != 0                  ? "input"
                           : outputs[i] != 0                 ? "output"
                                                             : "-";
        board.slaves.push_back({slave, kind, inputs[i], outputs[i]});
        if (isInputSide(slave) && inputs[i] != 0) {
            board.inputs.push_back(ids[i]);
        }
    }
    QorResult result = QorSetInputChangeCallBackProc(id, &Bridge::onInput, &board);
    if (result == QOR_OK) {
        result = QorSetErrorStatusCallBackProc(id, &Bridge::onErrorStatus, &board);
    }
    if (result != QOR_OK) {
        logLine("board %s: no notices (QorSet...CallBackProc : %u : %s)", board.name.c_str(),
                result, errorText(result).c_str());
    }
    for (const Board::Slave& s : board.slaves) {
        if (!isInputSide(s.id) || s.inputs == 0) {
            continue;
        }
        for (int point = 0; point < s.inputs && point < 64; ++point) {
            result = QorNotifyInputChange(id, s.id, point, 3, nullptr);
            if (result != QOR_OK) {
                logLine(
                    "board %s: input %s point %d is not reported (QorNotifyInputChange : %u "
                    ": %s)",
                    board.name.c_str(), slaveText(s.id).c_str(), point, result,
                    errorText(result).c_str());
            }
        }
    }
    result = QorNotifyErrorStatus(id, 0, nullptr);
    if (result != QOR_OK) {
        logLine("board %s: error status changes are not reported (QorNotifyErrorStatus : %u : %s)",
                board.name.c_str(), result, errorText(result).c_str());
    }
    board.open = true;
    board.lastOpenError.clear();
}

void Bridge::close(Board& board, const char* why) {
    std::int16_t id = -1;
    {
        std::lock_guard<std::mutex> guard(board.lock);
        if (!board.open) {
            return;
        }
        board.open = false;
        id = board.id;
        if (why != nullptr) {
            publishBoardStatus(board, "removed");
        }
    }
    if (why != nullptr) {
        logLine("board %s %s; opening it again when it is back", board.name.c_str(), why);
    }
    // Without the board's lock: QorExit waits for the notification thread, which may be
    // waiting for that lock.
    QorExit(id);
}

void Bridge::answer(const std::string& topic, long long code, const std::string& text) {
    const std::string result = topic.substr(0, topic.size() - 4) + "/result";  // ".../set"
    broker_->publish(result, resultPayload(code, text), 1, false);
}

void Bridge::write(const std::string& topic, const std::string& payload) {
    const auto target = parseSetTopic(settings_.prefix, settings_.hostName, topic);
    if (!target) {
        return;  // not one of ours
    }
    std::uint16_t slave = 0;
    if (!parseSlaveId(target->slave, slave)) {
        answer(topic, kBadRequest, "not a slave ID: " + target->slave);
        return;
    }
    if (!settings_.isWritable(target->board, slave)) {
        answer(topic, kRefused,
               "refused: " + target->board + ":" + slaveText(slave) + " is not writable here");
        logLine("write to %s:%s refused: not listed as writable", target->board.c_str(),
                slaveText(slave).c_str());
        return;
    }
    const auto value = parseValue(payload);
    if (!value) {
        answer(topic, kBadRequest,
               "not a value: a number (decimal or 0x hexadecimal) or {\"value\": N}");
        return;
    }
    const auto found = boards_.find(target->board);
    if (found == boards_.end()) {
        answer(topic, kAbsent, "board " + target->board + " is not present");
        return;
    }
    Board& board = *found->second;
    std::int16_t id = -1;
    {
        std::lock_guard<std::mutex> guard(board.lock);
        if (!board.open) {
            answer(topic, kAbsent, "board " + target->board + " is not present");
            return;
        }
        id = board.id;
    }
    const QorResult result = QorWriteData(id, slave, &*value);
    answer(topic, result, errorText(result));
    if (result != QOR_OK) {
        logLine("write of 0x%llx to %s:%s failed (QorWriteData : %u : %s)",
                static_cast<unsigned long long>(*value), target->board.c_str(),
                slaveText(slave).c_str(), result, errorText(result).c_str());
    }
}

}  // namespace vexa::mqtt
