// SPDX-License-Identifier: Apache-2.0
// web_push.h - the panel's push stream (Server-Sent Events) to browsers.
//
// One hub thread turns the session's state into event texts, each encoded
// once and shared by every client: the newest values at most ten times a
// second, changes of the watched and forced sets, new log messages, and the
// statistics once a second. Every event's data carries the run's identity
// ("run"); when it changes, the hub starts the log over from the new run's
// first message. It polls the session (latest(), the watch and
// force sets, log_since(), stats(), the alarm engine's events) and never
// subscribes, so the reader has nothing to hand it. Each alarm transition
// is an "alarm" event (web_alarms.h, alarm_event_json).
//
// Each connected client has a queue of at most kBacklog events. The hub
// never waits for a client: when a queue is full, that client is dropped
// (its stream ends, the browser reconnects and starts afresh), so a slow
// or stalled client costs the others and the session nothing.
#pragma once

#include "host/session/session.h"

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace plc_host::web {

using EventText = std::shared_ptr<const std::string>;

class PushClient {
public:
    static constexpr std::size_t kBacklog = 64;

    // The next event, waiting up to timeout; nullptr on time-out, or when
    // the client was dropped or the hub stopped (closed() then says so).
    EventText next(std::chrono::milliseconds timeout);
    bool closed() const;
    bool dropped() const;

private:
    friend class PushHub;
    void offer(const EventText &event);  // hub thread, never waits
    void close();

    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<EventText> queue_;
    bool closed_ = false;
    bool dropped_ = false;
};

class PushHub {
public:
    static constexpr std::size_t kMaxClients = 24;

    // status: the figures of the "stats" event (WebApi::status);
    // housekeeping runs on the hub's thread at every round (the web
    // leases' grace).
    PushHub(Session &session, std::chrono::milliseconds values_interval, std::function<nlohmann::json()> status,
            std::function<void()> housekeeping = {});
    ~PushHub();
    PushHub(const PushHub &) = delete;
    PushHub &operator=(const PushHub &) = delete;

    // A new client, or nullptr when kMaxClients are connected or the hub
    // has stopped. It first gets the current watched/forced sets.
    std::shared_ptr<PushClient> connect();
    void disconnect(const std::shared_ptr<PushClient> &client);
    std::size_t clients() const;
    uint64_t dropped_clients() const;
    // Streams closed because their client stopped taking data.
    void count_stalled() { stalled_clients_.fetch_add(1); }
    uint64_t stalled_clients() const { return stalled_clients_.load(); }
    // Ends the thread and closes every client's stream.
    void stop();
    // The program started a new run (the program slot's event, any
    // thread): the hub's next round starts its streams' run over.
    void program_started(const std::string &run);

private:
    void run();
    void publish(const EventText &event);
    void publish_values();
    void publish_sets(bool always);
    void publish_log();
    void publish_stats();
    void publish_alarms();
    EventText sets_event() const;
    // The event's text, its data carrying the run's identity.
    EventText event(const char *name, nlohmann::json data) const;
    void follow_run();

    Session &session_;
    const std::chrono::milliseconds values_interval_;
    const std::function<nlohmann::json()> status_;
    const std::function<void()> housekeeping_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::vector<std::shared_ptr<PushClient>> clients_;
    uint64_t dropped_clients_ = 0;
    std::atomic<uint64_t> stalled_clients_{0};
    EventText current_sets_;
    std::optional<std::string> started_run_; // a new run not yet followed

    // Hub thread only (and the constructor before it starts).
    std::string run_;
    uint64_t last_sequence_ = 0;
    std::vector<uint32_t> last_watched_, last_forced_;
    uint32_t next_log_[PLC_LOG_LEVELS] = {};
    bool log_started_ = false;
    uint64_t last_alarm_sequence_ = 0;

    std::thread thread_;
};

} // namespace plc_host::web
