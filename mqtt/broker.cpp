#include "mqtt/broker.h"

#include <mosquitto.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "mqtt/log.h"

namespace vexa::mqtt {
namespace {

constexpr auto kMaxBackoff = std::chrono::seconds(30);
constexpr int kLoopMillis = 100;

// libmosquitto's own set-up, once per process.
struct Library {
    Library() { mosquitto_lib_init(); }
    ~Library() { mosquitto_lib_cleanup(); }
};

}  // namespace

Result<std::unique_ptr<Broker>, std::string> Broker::create(const Settings& settings,
                                                            const Will& will, Handlers handlers) {
    static Library library;
    mosquitto* client = mosquitto_new(settings.clientId.c_str(), true, nullptr);
    if (client == nullptr) {
        return Err{std::string("cannot make an MQTT client")};
    }
    const int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake < 0) {
        mosquitto_destroy(client);
        return Err{std::string("cannot make an MQTT client (no event descriptor)")};
    }
    std::unique_ptr<Broker> broker(new Broker(client, wake, settings, std::move(handlers)));
    mosquitto_user_data_set(client, broker.get());
    mosquitto_int_option(client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    // Each message leaves as it is published, not held back for the broker's
    // acknowledgement of the one before (Nagle's algorithm).
    mosquitto_int_option(client, MOSQ_OPT_TCP_NODELAY, 1);
    // Not libmosquitto's threaded mode: a publish writes the message on the publishing
    // thread, under clientLock_ like every other use of the client (see run()).
    int rc = mosquitto_will_set(client, will.topic.c_str(), static_cast<int>(will.payload.size()),
                                will.payload.data(), 1, true);
    if (rc != MOSQ_ERR_SUCCESS) {
        return Err{"cannot set the last will: " + std::string(mosquitto_strerror(rc))};
    }
    if (!settings.username.empty()) {
        rc = mosquitto_username_pw_set(
            client, settings.username.c_str(),
            settings.password.empty() ? nullptr : settings.password.c_str());
        if (rc != MOSQ_ERR_SUCCESS) {
            return Err{"cannot set the user: " + std::string(mosquitto_strerror(rc))};
        }
    }
    if (settings.tls()) {
        auto orNull = [](const std::string& s) { return s.empty() ? nullptr : s.c_str(); };
        rc = mosquitto_tls_set(client, orNull(settings.tlsCaFile), orNull(settings.tlsCaPath),
                               orNull(settings.tlsCertFile), orNull(settings.tlsKeyFile), nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            return Err{
                "TLS set-up failed (files of tls-ca-file, tls-ca-path, tls-cert-file, "
                "tls-key-file): " +
                std::string(mosquitto_strerror(rc))};
        }
        mosquitto_tls_insecure_set(client, settings.tlsInsecure);
    }
    mosquitto_connect_callback_set(client, &Broker::onConnect);
    mosquitto_disconnect_callback_set(client, &Broker::onDisconnect);
    mosquitto_message_callback_set(client, &Broker::onMessage);
    mosquitto_publish_callback_set(client, &Broker::onPublish);
    mosquitto_log_callback_set(client, &Broker::onLog);
    return broker;
}

Broker::Broker(mosquitto* client, int wake, Settings settings, Handlers handlers)
    : client_(client),
      wake_(wake),
      settings_(std::move(settings)),
      handlers_(std::move(handlers)) {}

Broker::~Broker() {
    stopNetwork();
    mosquitto_destroy(client_);
    close(wake_);
}

void Broker::stopNetwork() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        stopping_ = true;
    }
    changed_.notify_all();
    wakeNetwork();
    if (network_.joinable()) {
        network_.join();
    }
}

void Broker::wakeNetwork() {
    const std::uint64_t one = 1;
    // A full counter already wakes it.
    [[maybe_unused]] const ssize_t n = write(wake_, &one, sizeof one);
}

void Broker::start() {
    network_ = std::thread([this] { run(); });
}

void Broker::waitBackoff() {
    std::unique_lock<std::mutex> guard(lock_);
    changed_.wait_for(guard, backoff_, [this] { return stopping_; });
    backoff_ = std::min(backoff_ * 2, kMaxBackoff);
}

void Broker::run() {
    bool everConnected = false;
    bool socketUp = false;
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (stopping_) {
                break;
            }
        }
        if (!socketUp) {
            // Without waiting for the TCP connection (only the name lookup waits), so a
            // broker that does not answer never holds up the end of the bridge.
            std::unique_lock<std::recursive_mutex> client(clientLock_);
            const int rc = everConnected
                               ? mosquitto_reconnect_async(client_)
                               : mosquitto_connect_async(client_, settings_.host.c_str(),
                                                         settings_.port, settings_.keepalive);
            client.unlock();
            if (rc != MOSQ_ERR_SUCCESS) {
                logFailure("cannot reach the broker " + brokerText() + " (" +
                           (rc == MOSQ_ERR_ERRNO ? "connection failed" : mosquitto_strerror(rc)) +
                           ")");
                waitBackoff();
                continue;
            }
            everConnected = true;
            socketUp = true;
        }
        const int rc = turn();
        if (rc != MOSQ_ERR_SUCCESS) {
            // A session that was up or refused says so in onDisconnect or onConnect; one
            // that never came that far (the TCP connection or the TLS handshake failed)
            // says it here.
            connected_ = false;
            socketUp = false;
            if (!toldEnd_) {
                logFailure("cannot connect to the broker " + brokerText() + ": " + failureText(rc));
            }
            toldEnd_ = false;
            waitBackoff();
        }
    }
    connected_ = false;
}

// One turn of the network thread: waits (without clientLock_) until the socket can be
// read, or written when something waits to be written, or a publish or stop wakes it,
// or kLoopMillis pass; then, under clientLock_, reads, writes and keeps the session
// alive. What mosquitto_loop does, but with the lock released while it waits, so
// that a publish on another thread writes its message at once instead of handing it
// to this thread.
int Broker::turn() {
    int socket = -1;
    bool wantWrite = false;
    {
        std::lock_guard<std::recursive_mutex> client(clientLock_);
        socket = mosquitto_socket(client_);
        wantWrite = mosquitto_want_write(client_);
    }
    if (socket < 0) {
        return MOSQ_ERR_NO_CONN;
    }
    pollfd fds[2] = {{socket, static_cast<short>(POLLIN | (wantWrite ? POLLOUT : 0)), 0},
                     {wake_, POLLIN, 0}};
    if (poll(fds, 2, kLoopMillis) < 0 && errno != EINTR) {
        return MOSQ_ERR_ERRNO;
    }
    if ((fds[1].revents & POLLIN) != 0) {
        std::uint64_t count = 0;
        [[maybe_unused]] const ssize_t n = read(wake_, &count, sizeof count);
    }
    std::lock_guard<std::recursive_mutex> client(clientLock_);
    int rc = MOSQ_ERR_SUCCESS;
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        rc = mosquitto_loop_read(client_, 1);
    }
    // Also what the handlers published while the read ran them.
    if (rc == MOSQ_ERR_SUCCESS && mosquitto_want_write(client_)) {
        rc = mosquitto_loop_write(client_, 1);
    }
    if (rc == MOSQ_ERR_SUCCESS) {
        rc = mosquitto_loop_misc(client_);
    }
    return rc;
}

bool Broker::publish(const std::string& topic, const std::string& payload, int qos, bool retain,
                     int* messageId) {
    // Without a session nothing is queued: the state is published again once one is up
    // (and the client lock may be held by a connection attempt's name lookup).
    if (!connected_) {
        return false;
    }
    std::lock_guard<std::recursive_mutex> client(clientLock_);
    const int rc = mosquitto_publish(client_, messageId, topic.c_str(),
                                     static_cast<int>(payload.size()), payload.data(), qos, retain);
    // What the socket did not take at once is the network thread's to write.
    if (mosquitto_want_write(client_)) {
        wakeNetwork();
    }
    return rc == MOSQ_ERR_SUCCESS;
}

bool Broker::subscribe(const std::string& pattern, int qos) {
    std::lock_guard<std::recursive_mutex> client(clientLock_);
    const int rc = mosquitto_subscribe(client_, nullptr, pattern.c_str(), qos);
    if (mosquitto_want_write(client_)) {
        wakeNetwork();
    }
    return rc == MOSQ_ERR_SUCCESS;
}

void Broker::finish(const Will& last, std::chrono::milliseconds limit) {
    if (connected_) {
        int id = 0;
        {
            std::lock_guard<std::mutex> guard(lock_);
            waitingForAck_ = true;
        }
        if (publish(last.topic, last.payload, 1, true, &id)) {
            std::unique_lock<std::mutex> guard(lock_);
            changed_.wait_for(guard, limit, [&] { return acked_.count(id) != 0 || stopping_; });
        }
        std::lock_guard<std::recursive_mutex> client(clientLock_);
        mosquitto_disconnect(client_);
    }
    stopNetwork();
}

void Broker::onConnect(mosquitto*, void* self, int rc) {
    auto* broker = static_cast<Broker*>(self);
    if (rc != 0) {
        broker->logFailure("the broker " + broker->brokerText() +
                           " refused the session: " + mosquitto_connack_string(rc));
        broker->toldEnd_ = true;
        return;
    }
    {
        std::lock_guard<std::mutex> guard(broker->lock_);
        broker->backoff_ = std::chrono::seconds(1);
    }
    broker->lastFailure_.clear();
    broker->sessionUp_ = true;
    broker->connected_ = true;
    logLine("connected to %s:%d", broker->settings_.host.c_str(), broker->settings_.port);
    if (broker->handlers_.connected) {
        broker->handlers_.connected();
    }
}

void Broker::onDisconnect(mosquitto*, void* self, int rc) {
    auto* broker = static_cast<Broker*>(self);
    broker->connected_ = false;
    if (rc != 0 && broker->sessionUp_) {  // not our own disconnect
        logLine("connection to the broker lost (%s); reconnecting with backoff",
                mosquitto_strerror(rc));
        broker->toldEnd_ = true;
    }
    broker->sessionUp_ = false;
}

void Broker::onMessage(mosquitto*, void* self, const mosquitto_message* message) {
    auto* broker = static_cast<Broker*>(self);
    if (broker->handlers_.message && message->topic != nullptr) {
        broker->handlers_.message(
            message->topic, std::string(static_cast<const char*>(message->payload),
                                        static_cast<std::size_t>(
                                            message->payloadlen < 0 ? 0 : message->payloadlen)));
    }
}

std::string Broker::brokerText() const {
    return settings_.host + ":" + std::to_string(settings_.port);
}

void Broker::logFailure(const std::string& what) {
    if (what != lastFailure_) {
        const bool stop = !what.empty() && what.back() == '.';  // libmosquitto's own texts
        logLine("%.*s; trying again with backoff", static_cast<int>(what.size() - (stop ? 1 : 0)),
                what.c_str());
        lastFailure_ = what;
    }
}

std::string Broker::failureText(int rc) {
    std::string tls;
    {
        std::lock_guard<std::mutex> guard(lock_);
        tls.swap(tlsError_);
    }
    if (rc == MOSQ_ERR_TLS || !tls.empty()) {
        return "TLS handshake failed (" + (tls.empty() ? std::string("no detail") : tls) +
               "; the broker's certificate must be signed by the CA of tls-ca-file or "
               "tls-ca-path and name the host of --broker)";
    }
    if (rc == MOSQ_ERR_ERRNO || rc == MOSQ_ERR_CONN_LOST) {
        return "the connection failed or was closed";
    }
    return mosquitto_strerror(rc);
}

// libmosquitto's own log: only OpenSSL's reasons are kept, for the failure's line
// (no other line of it is logged: some name the user).
void Broker::onLog(mosquitto*, void* self, int level, const char* text) {
    auto* broker = static_cast<Broker*>(self);
    if (level != MOSQ_LOG_ERR || text == nullptr || std::strncmp(text, "OpenSSL Error", 13) != 0) {
        return;
    }
    // "OpenSSL Error[0]: error:0A000086:SSL routines::certificate verify failed"
    std::string reason = text;
    if (const auto at = reason.rfind(':'); at != std::string::npos && at + 1 < reason.size()) {
        reason = reason.substr(at + 1);
    }
    std::lock_guard<std::mutex> guard(broker->lock_);
    if (broker->tlsError_.empty()) {
        broker->tlsError_ = reason;
    }
}

void Broker::onPublish(mosquitto*, void* self, int messageId) {
    auto* broker = static_cast<Broker*>(self);
    {
        std::lock_guard<std::mutex> guard(broker->lock_);
        if (!broker->waitingForAck_) {
            return;
        }
        broker->acked_.insert(messageId);
    }
    broker->changed_.notify_all();
}

}  // namespace vexa::mqtt
