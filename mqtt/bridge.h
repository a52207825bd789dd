// The bridge between the boards of this host and the broker.
//
// Threads: the bridge thread (run(): opens boards, probes them, checks the inputs
// against the board, carries out writes and republishes the state after a reconnect);
// the library's notification thread of each open board (each input notice, one edge of
// one point, publishes the slave's value with that edge; an error-status notice reads
// and publishes the status); the broker's network thread (queues received writes and
// reconnects for the bridge thread).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mqtt/broker.h"
#include "mqtt/settings.h"

namespace vexa::mqtt {

class Bridge {
public:
    explicit Bridge(Settings settings);
    ~Bridge();
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    // The status topic and its will (offline).
    Broker::Will will() const;
    // Runs until stop(); returns once every board is closed and the broker was told
    // "offline". False (with a log line) when the broker client cannot be made.
    bool run();
    // Any thread (a signal thread).
    void stop();

private:
    struct Board;
    struct Work {
        enum Kind { Connected, Write } kind;  // Connected: subscribe, "online", republish
        std::string topic;
        std::string payload;
    };

    // Broker's network thread.
    void onConnected();
    void onMessage(const std::string& topic, const std::string& payload);
    // Library's notification thread of a board.
    static void onInput(std::uint32_t deviceId, std::uintptr_t wParam, std::intptr_t lParam,
                        void* board);
    static void onErrorStatus(std::uint32_t deviceId, std::uintptr_t wParam, std::intptr_t lParam,
                              void* board);
    // Bridge thread.
    void tick();
    void checkInputs(Board& board);
    void discover();
    void open(Board& board);
    void registerNotices(Board& board, std::int16_t id, int count, const std::int16_t* ids,
                         const std::uint16_t* inputs, const std::uint16_t* outputs);
    void close(Board& board, const char* why);
    void publishAll(Board& board);
    void write(const std::string& topic, const std::string& payload);
    void answer(const std::string& topic, long long code, const std::string& text);

    // Under the board's lock.
    bool readInputs(Board& board, std::vector<std::uint64_t>& values);
    void publishErrors(Board& board);
    void publishSlaves(Board& board);
    void publishBoardStatus(Board& board, const char* status);

    std::string boardTopic(const std::string& board) const;

    Settings settings_;
    std::unique_ptr<Broker> broker_;
    // Boards by device name, touched by the bridge thread only; never erased, so a
    // notification thread that outlives a close still points at a live Board.
    std::map<std::string, std::unique_ptr<Board>> boards_;

    std::mutex queueLock_;  // guards work_ and stopping_; a leaf lock
    std::condition_variable queued_;
    std::deque<Work> work_;
    bool stopping_ = false;
};

}  // namespace vexa::mqtt
