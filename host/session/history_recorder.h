// SPDX-License-Identifier: Apache-2.0
// history_recorder.h - what goes into the lasting history, and the thread
// that writes it.
//
// The reader hands every decoded buffer to observe(): for each recorded
// variable a point is kept when the value moved by more than its deadband
// since the last point kept, or when that one is kKeepAliveSeconds old.
// Points go into a ring reserved at construction (observe takes one short
// lock and allocates nothing; a full ring drops the newest point and
// counts it). The writer thread, its own, wakes once a second, takes what
// the ring holds, the alarm engine's new transitions and the program
// commands, and writes them in one transaction (history_store.h); a batch
// that does not land (full disk) is kept, up to kMaxPending points, and
// written with the next. It opens the database itself, so a slow check of
// a large file never holds up the start, and applies the retention every
// kRetentionSeconds.
#pragma once

#include "host/session/alarm_engine.h"
#include "host/session/history_store.h"
#include "host/session/session.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace plc_host {

struct RecordedVariable {
    const Variable *variable = nullptr;
    double deadband = 0;
};

class HistoryRecorder {
public:
    static constexpr double kKeepAliveSeconds = 10;
    static constexpr double kRetentionSeconds = 60;
    static constexpr std::size_t kMaxPending = std::size_t(1) << 20;
    static constexpr std::size_t kMaxEvents = 4096;
    struct Config {
        HistoryStore::Options store;
        std::vector<RecordedVariable> record;
        std::size_t ring_points = std::size_t(1) << 16;
        std::chrono::milliseconds batch_interval{1000};
    };

    HistoryRecorder(Config config, const AlarmEngine *alarms, HistoryStore::Notice notice);
    // Writes what is queued, then ends the thread.
    ~HistoryRecorder();
    HistoryRecorder(const HistoryRecorder &) = delete;
    HistoryRecorder &operator=(const HistoryRecorder &) = delete;

    // Reader thread, once per buffer.
    void observe(const ValueSnapshot &snapshot);
    // Any thread: a program command or another event (at most kMaxEvents
    // waiting; more are dropped and counted).
    void add_event(StoredEvent event);
    // A new variable list: recorded variables follow by name (those gone
    // are no longer recorded). Called while the reader is stopped.
    void follow_variables(const VariableList &list);
    std::vector<const Variable *> variables() const;
    bool records(const Variable &variable) const;

    // Waits until everything queued before the call went through the
    // writer (written, or kept after a failed write).
    void flush();
    // The store for queries; nullptr until the writer has opened it.
    const HistoryStore *store() const { return store_ready_.load(std::memory_order_acquire); }
    nlohmann::json status() const;

private:
    void run();
    void take_queued(std::vector<StoredSample> &samples, std::vector<StoredEvent> &events);
    void take_alarm_events(std::vector<StoredEvent> &events);

    Config config_;
    const AlarmEngine *alarms_;
    HistoryStore::Notice notice_;

    // Reader side (observe), under ring_mutex_ only for the ring itself.
    struct Last {
        bool has = false;
        double value = 0, time = 0;
    };
    std::vector<Last> last_;
    std::vector<int32_t> positions_;
    uint64_t layout_version_ = UINT64_MAX;
    mutable std::mutex ring_mutex_;
    std::vector<StoredSample> ring_;
    std::size_t ring_head_ = 0, ring_count_ = 0;
    std::vector<StoredEvent> events_;
    uint64_t dropped_points_ = 0, dropped_events_ = 0, written_points_ = 0;

    std::mutex wake_mutex_;
    std::condition_variable wake_, done_;
    bool stopping_ = false;
    uint64_t flush_asked_ = 0, flush_done_ = 0;

    std::unique_ptr<HistoryStore> store_;   // writer thread's
    std::atomic<const HistoryStore *> store_ready_{nullptr};
    uint64_t alarm_sequence_ = 0;           // writer thread
    std::thread thread_;
};

} // namespace plc_host
