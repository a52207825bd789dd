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

    // An input-side slave with input points.
    struct Input {
        std::string topic;  // <board topic>/in/<slave>
        // The slave's value: read when the board was opened, since then as the notices
        // (and the check's corrections) made it; the value last published.
        std::uint64_t value = 0;
        // For the check (checkInputs): the points with notices since the last check,
        // the points whose level on the board differed from `value` then, and the
        // board's value then.
        std::uint64_t noticed = 0;
        std::uint64_t differed = 0;
        std::uint64_t read = 0;
    };

    Bridge* bridge = nullptr;
    std::string name;
    std::string model;          // bridge thread only
    std::string lastOpenError;  // bridge thread only: logged once per kind of failure
    // Guards the fields below. Taken by the notification thread for each notice and by
    // the bridge thread to open, close, check and republish; held across a read or a
    // notice and the publish of the value it gives, so a board's messages leave in the
    // order of its notices and reads (a republish cannot overtake a newer change).
    // Never held while QorExit waits for the notification thread. Before the broker's
    // client lock.
    std::mutex lock;
    bool open = false;
    std::int16_t id = -1;
    std::vector<Slave> slaves;
    std::vector<std::int16_t> inputIds;     // the keys of `inputs`, ascending
    std::map<std::uint16_t, Input> inputs;  // by slave ID
    std::uint64_t staleEdges = 0;           // notices that changed nothing (edges lost before)
    std::uint64_t corrections = 0;          // values the check published
    std::uint64_t staleLogged = 0;          // staleEdges when the check last logged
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
            if (w.kind == Work::Connected) {
                const std::string host = hostTopic(settings_.prefix, settings_.hostName);
                broker_->subscribe(host + "/+/out/+/set", 1);
                broker_->publish(host + "/status", "online", 1, true);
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
    for (auto& [name, board] : boards_) {
        close(*board, nullptr);
    }
    broker_->finish(Broker::Will{will().topic, "offline"}, kGoodbyeLimit);
    broker_.reset();
    return true;
}

// ---- broker's network thread ----

// Only queues: libmosquitto runs this with its callback lock held, and a publish from
// here would take its locks in the order opposite to a publish on another thread.
void Bridge::onConnected() {
    {
        std::lock_guard<std::mutex> guard(queueLock_);
        work_.push_back({Work::Connected, {}, {}});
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

// One notice is one edge of one point (the library delivers them in the order the
// driver recorded them): the slave's value with that edge is published at once, so
// every reported change is one message, in order, and the last one is the value now.
// An edge that changes nothing means the point's edge before it was lost (the driver's
// record table was full): the point's level is right again and nothing is published.
// A lost last edge is the bridge thread's check's to correct.
void Bridge::onInput(std::uint32_t, std::uintptr_t wParam, std::intptr_t lParam, void* user) {
    auto& board = *static_cast<Board*>(user);
    Bridge& bridge = *board.bridge;
    const auto slave = static_cast<std::uint16_t>((wParam >> 16) & 0xFFFF);
    const int point = static_cast<int>(lParam & 0xFF);
    const bool rising = (lParam & 0x10000) != 0;
    if (point >= 64 || (lParam & 0x30000) == 0) {
        return;
    }
    std::lock_guard<std::mutex> guard(board.lock);
    if (!board.open) {
        return;
    }
    const auto found = board.inputs.find(slave);
    if (found == board.inputs.end()) {
        return;
    }
    Board::Input& input = found->second;
    const std::uint64_t bit = std::uint64_t{1} << point;
    input.noticed |= bit;
    const std::uint64_t value = rising ? input.value | bit : input.value & ~bit;
    if (value == input.value) {
        ++board.staleEdges;
        return;
    }
    input.value = value;
    // While no broker is connected, the republish after the connection publishes the
    // value as it then stands: nothing piles up in libmosquitto meanwhile.
    if (bridge.broker_->connected()) {
        bridge.broker_->publish(
            input.topic, valuePayload(value, Clock::now(), InputEdge{point, rising}), 1, true);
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

// Reads every input slave of the board into `values` (in the order of inputIds); false
// when the board does not answer.
bool Bridge::readInputs(Board& board, std::vector<std::uint64_t>& values) {
    values.resize(board.inputIds.size());
    for (std::size_t at = 0; at < board.inputIds.size(); at += 127) {
        const std::size_t n = std::min<std::size_t>(127, board.inputIds.size() - at);
        if (QorReadMultiData(board.id, static_cast<std::int32_t>(n), &board.inputIds[at],
                             &values[at]) != QOR_OK) {
            return false;
        }
    }
    return true;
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
    // The values as the notices made them, not a new read: a read would hold edges
    // whose notices are still on their way, and those would then be applied to it.
    const auto now = Clock::now();
    for (const auto& [slave, input] : board.inputs) {
        broker_->publish(input.topic, valuePayload(input.value, now), 1, true);
    }
}

// Notices are the only source of changes; this check, once a tick, catches what they
// cannot tell: edges the driver dropped while its record table was full (the next edge
// of a point sets its level right again, but a point may not change for long). A point
// whose level on the board differs from the notices' at two ticks in a row, the same
// level both times and no notice of that point between, lost its last edge: the value
// with the point's level as read is published. A difference seen once is a notice
// still on its way; a notice of an edge already corrected changes nothing.
void Bridge::checkInputs(Board& board) {
    std::lock_guard<std::mutex> guard(board.lock);
    if (!board.open || board.inputIds.empty()) {
        return;
    }
    std::vector<std::uint64_t> values;
    if (!readInputs(board, values)) {
        return;  // the probe tells whether the board went away
    }
    const std::uint64_t correctionsBefore = board.corrections;
    for (std::size_t i = 0; i < values.size(); ++i) {
        const auto slave = static_cast<std::uint16_t>(board.inputIds[i]);
        Board::Input& input = board.inputs[slave];
        const std::uint64_t differs = values[i] ^ input.value;
        const std::uint64_t lost =
            differs & input.differed & ~input.noticed & ~(values[i] ^ input.read);
        input.differed = differs & ~lost;
        input.read = values[i];
        input.noticed = 0;
        if (lost != 0) {
            input.value = (input.value & ~lost) | (values[i] & lost);
            ++board.corrections;
            if (broker_->connected()) {
                broker_->publish(input.topic, valuePayload(input.value, Clock::now()), 1, true);
            }
        }
    }
    if (board.corrections != correctionsBefore || board.staleEdges != board.staleLogged) {
        logLine(
            "board %s: input edges were lost (notices came faster than taken): %llu values "
            "published as read, %llu notices that changed nothing since the last check",
            board.name.c_str(),
            static_cast<unsigned long long>(board.corrections - correctionsBefore),
            static_cast<unsigned long long>(board.staleEdges - board.staleLogged));
        board.staleLogged = board.staleEdges;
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
            continue;
        }
        checkInputs(*board);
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
            board.slaves.size(), board.inputIds.size());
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
    board.inputIds.clear();
    board.inputs.clear();
    for (int i = 0; i < count && i < QOR_MAX_SLAVES; ++i) {
        const auto slave = static_cast<std::uint16_t>(ids[i]);
        const char* kind = inputs[i] != 0 && outputs[i] != 0 ? "mixed"
                           : inputs[i] != 0                  ? "input"
                           : outputs[i] != 0                 ? "output"
                                                             : "-";
        board.slaves.push_back({slave, kind, inputs[i], outputs[i]});
        if (isInputSide(slave) && inputs[i] != 0) {
            board.inputs[slave].topic = boardTopic(board.name) + "/in/" + slaveText(slave);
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
    // The values the notices start from: read once every edge is reported, so an edge
    // before the read is in it and one after it comes as a notice. A notice of an edge
    // the read already holds changes nothing.
    for (const auto& [slave, input] : board.inputs) {
        board.inputIds.push_back(static_cast<std::int16_t>(slave));
    }
    std::vector<std::uint64_t> values;
    if (readInputs(board, values)) {
        for (std::size_t i = 0; i < values.size(); ++i) {
            board.inputs[static_cast<std::uint16_t>(board.inputIds[i])].value = values[i];
        }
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
