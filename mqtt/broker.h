// The connection to the MQTT broker over libmosquitto. One network thread of its own
// connects, reconnects with backoff (1 s, doubling up to 30 s, back to 1 s after a
// broker accepted the session), reads, keeps the session alive and runs the handlers;
// publish may be called from any thread and writes the message on that thread. The
// last will is set before every connection.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "mqtt/settings.h"
#include "platform/base/result.h"

struct mosquitto;
struct mosquitto_message;

namespace vexa::mqtt {

class Broker {
public:
    // Run on the network thread, under clientLock_ and libmosquitto's callback lock:
    // they hand work to other threads and neither publish nor subscribe (a publish
    // takes libmosquitto's locks in the opposite order).
    struct Handlers {
        std::function<void()> connected;  // a broker accepted the session
        std::function<void(const std::string& topic, const std::string& payload)> message;
    };
    struct Will {
        std::string topic;
        std::string payload;
    };

    // A client with the settings' identity, TLS and user, and `will`; not connected yet.
    static Result<std::unique_ptr<Broker>, std::string> create(const Settings& settings,
                                                               const Will& will, Handlers handlers);
    ~Broker();  // stops the network thread (no goodbye: see finish)
    Broker(const Broker&) = delete;
    Broker& operator=(const Broker&) = delete;

    // Starts the network thread, which connects and stays connected.
    void start();
    // Writes a message on the calling thread (what the socket does not take at once,
    // the network thread writes). False when no session is up (nothing is queued then)
    // or libmosquitto refuses it.
    bool publish(const std::string& topic, const std::string& payload, int qos, bool retain,
                 int* messageId = nullptr);
    bool subscribe(const std::string& pattern, int qos);
    bool connected() const { return connected_.load(); }
    // Publishes `last` (QoS 1, retained), waits up to `limit` for the broker to take it,
    // disconnects and stops the network thread.
    void finish(const Will& last, std::chrono::milliseconds limit);

private:
    Broker(mosquitto* client, int wake, Settings settings, Handlers handlers);
    void run();
    int turn();
    void wakeNetwork();
    void stopNetwork();
    void waitBackoff();
    static void onConnect(mosquitto*, void* self, int rc);
    static void onDisconnect(mosquitto*, void* self, int rc);
    static void onMessage(mosquitto*, void* self, const mosquitto_message* message);
    static void onPublish(mosquitto*, void* self, int messageId);
    static void onLog(mosquitto*, void* self, int level, const char* text);
    // Network thread: what a failed connection attempt gives as its reason; a failure
    // logged unless it is the one logged last.
    std::string failureText(int rc);
    void logFailure(const std::string& what);
    std::string brokerText() const;  // HOST:PORT

    mosquitto* client_;
    // Guards every use of client_ (its socket, its TLS connection, its queues): taken by
    // publishers on any thread (after the bridge's board locks) and by the network
    // thread for each step, never while it waits; the handlers run under it
    // (recursive, so that a handler's use of the client cannot deadlock this thread,
    // though they make none). Before lock_.
    std::recursive_mutex clientLock_;
    int wake_;  // eventfd: a publish that left bytes to write, or a stop, wakes the network thread
    Settings settings_;
    Handlers handlers_;
    std::atomic<bool> connected_{false};
    std::mutex lock_;  // guards stopping_, backoff_, acked_, tlsError_; a leaf lock
    std::condition_variable changed_;
    bool stopping_ = false;
    std::chrono::seconds backoff_{1};
    std::set<int> acked_;  // message ids the broker took, while finish waits for one
    bool waitingForAck_ = false;
    std::string tlsError_;  // OpenSSL's first reason since the last failure was logged
    // Network thread only: the failure logged last (cleared by a session), whether a
    // session is up, whether the end of this connection was logged already.
    std::string lastFailure_;
    bool sessionUp_ = false;
    bool toldEnd_ = false;
    std::thread network_;
};

}  // namespace vexa::mqtt
