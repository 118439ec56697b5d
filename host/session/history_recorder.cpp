// SPDX-License-Identifier: Apache-2.0
// history_recorder.cpp - picking points on the reader, batches on the writer.
#include "host/session/history_recorder.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#if defined(__linux__)
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace plc_host {
namespace {

double unix_seconds_now()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

} // namespace

// The ring gets at least one slot, as its size is used as a divisor. The event queue is reserved
// in full so that add_event need not grow it. The thread starts in the body, when all members are
// initialised.
HistoryRecorder::HistoryRecorder(Config config, const AlarmEngine *alarms, HistoryStore::Notice notice)
    : config_(std::move(config)), alarms_(alarms), notice_(std::move(notice)), last_(config_.record.size()),
      positions_(config_.record.size(), -1), ring_(std::max<std::size_t>(config_.ring_points, 1))
{
    events_.reserve(kMaxEvents);
    thread_ = std::thread([this] { run(); });
}

HistoryRecorder::~HistoryRecorder()
{
    {
        std::lock_guard lock(wake_mutex_);
        // Set under the mutex the writer waits with, so that the wake-up cannot fall between its
        // check and its wait. The writer then makes a complete last pass before join returns.
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

std::vector<const Variable *> HistoryRecorder::variables() const
{
    std::lock_guard lock(ring_mutex_);
    std::vector<const Variable *> out;
    for (const RecordedVariable &r : config_.record)
        if (r.variable)
            out.push_back(r.variable);
    return out;
}

// Compares names, not pointers, so a Variable from another list matches too.
bool HistoryRecorder::records(const Variable &variable) const
{
    std::lock_guard lock(ring_mutex_);
    for (const RecordedVariable &r : config_.record)
        if (r.variable && r.variable->name == variable.name)
            return true;
    return false;
}

void HistoryRecorder::follow_variables(const VariableList &list)
{
    std::lock_guard lock(ring_mutex_);
    for (RecordedVariable &r : config_.record)
        if (r.variable) {
            // The old name is read through the old pointer, so the previous list must still exist
            // during this call. A variable that is gone or has changed kind leaves a null entry in
            // place: the other entries keep their numbers, and a later list does not bring it
            // back.
            const Variable *now = list.find(r.variable->name);
            r.variable = now && now->kind == r.variable->kind ? now : nullptr;
        }
    // Makes the next snapshot look up the positions again, even if its layout version equals the
    // last one seen.
    layout_version_ = UINT64_MAX;
}

void HistoryRecorder::observe(const ValueSnapshot &snapshot)
{
    std::lock_guard lock(ring_mutex_);
    // Positions are worked out once per layout, not per snapshot. The search needs the layout
    // sorted by index: with indices 3, 7 and 9, a record of 7 gets position 1, while 8 lands on 9,
    // does not match and stays at -1.
    if (snapshot.layout_version != layout_version_) {
        layout_version_ = snapshot.layout_version;
        for (std::size_t i = 0; i < config_.record.size(); ++i) {
            positions_[i] = -1;
            if (!config_.record[i].variable)
                continue;
            const uint32_t index = config_.record[i].variable->index;
            const auto it = std::lower_bound(snapshot.layout.begin(), snapshot.layout.end(), index,
                                             [](const Variable *v, uint32_t x) { return v->index < x; });
            if (it != snapshot.layout.end() && (*it)->index == index)
                positions_[i] = static_cast<int32_t>(it - snapshot.layout.begin());
        }
    }
    const double now = snapshot.host_time;
    for (std::size_t i = 0; i < config_.record.size(); ++i) {
        const int32_t position = positions_[i];
        if (position < 0 || static_cast<std::size_t>(position) >= snapshot.values.size())
            continue;
        const double value = numeric_value(snapshot.values[static_cast<std::size_t>(position)]);
        Last &last = last_[i];
        // NaN needs its own test because comparisons with it are false: going to or from NaN
        // counts as a move, while a value that stays NaN is only kept as a keep-alive point.
        const bool moved = !last.has || std::isnan(value) != std::isnan(last.value) ||
                           std::fabs(value - last.value) > config_.record[i].deadband;
        if (!moved && now - last.time < kKeepAliveSeconds)
            continue;
        // When the ring is full the new point is dropped and the queued ones stay. last is left
        // alone, so a change that found no room is tried again with the next snapshot.
        if (ring_count_ == ring_.size()) {
            ++dropped_points_;
            continue;
        }
        // The sample carries the entry's number in config_.record, the same order in which run()
        // hands the names to the store.
        ring_[(ring_head_ + ring_count_) % ring_.size()] = {static_cast<uint32_t>(i), now, value};
        ++ring_count_;
        last = {true, value, now};
    }
}

void HistoryRecorder::add_event(StoredEvent event)
{
    std::lock_guard lock(ring_mutex_);
    // Here too the newest is the one refused; what is already queued stays.
    if (events_.size() >= kMaxEvents) {
        ++dropped_events_;
        return;
    }
    events_.push_back(std::move(event));
}

void HistoryRecorder::flush()
{
    std::unique_lock lock(wake_mutex_);
    // Each call waits for its own ticket. If the writer is in a pass that began with ticket 4,
    // this call gets 5 and sleeps through the end of that pass until the next one. It returns once
    // a pass is over, also when the store did not take the batch, or when the recorder stops.
    const uint64_t ticket = ++flush_asked_;
    wake_.notify_all();
    done_.wait(lock, [&] { return flush_done_ >= ticket || stopping_; });
}

void HistoryRecorder::take_queued(std::vector<StoredSample> &samples, std::vector<StoredEvent> &events)
{
    // The queues are emptied under the lock and written to disk without it, so observe() never
    // waits for the store. Appending keeps a batch left over from a failed write ahead of the
    // newer points.
    std::lock_guard lock(ring_mutex_);
    for (std::size_t i = 0; i < ring_count_; ++i)
        samples.push_back(ring_[(ring_head_ + i) % ring_.size()]);
    ring_head_ = 0;
    ring_count_ = 0;
    for (StoredEvent &e : events_)
        events.push_back(std::move(e));
    events_.clear();
}

void HistoryRecorder::take_alarm_events(std::vector<StoredEvent> &events)
{
    if (!alarms_)
        return;
    for (const AlarmEvent &e : alarms_->events_since(alarm_sequence_, kMaxEvents)) {
        // The sequence moves on with each event, so the next pass asks only for later ones.
        alarm_sequence_ = e.sequence;
        const AlarmDefinition &d = alarms_->definitions()[e.alarm];
        nlohmann::json detail = {{"cause", e.cause}, {"from", state_name(e.from)},
                                 {"priority", priority_name(d.priority)}, {"message", d.message}};
        if (!e.by.empty())
            detail["by"] = e.by;
        if (!e.reason.empty())
            detail["reason"] = e.reason;
        events.push_back({e.time, "alarm", d.name, std::string(state_name(e.to)), e.value, detail.dump()});
    }
}

void HistoryRecorder::run()
{
#if defined(__linux__)
    // The writer yields to everything else of the host (the reader above all):
    // a late batch costs nothing, a ring that fills drops and counts.
    setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), 10);
#endif
    store_ = std::make_unique<HistoryStore>(config_.store, notice_);
    {
        std::vector<std::string> names;
        // An entry without a variable still takes a slot with an empty name; leaving it out would
        // shift the numbers of all samples after it.
        for (const RecordedVariable &r : config_.record)
            names.push_back(r.variable ? r.variable->name : std::string());
        store_->record_series(std::move(names));
    }
    // Published only after the series are recorded. Until then status() finds no store and reports
    // "opening".
    store_ready_.store(store_.get(), std::memory_order_release);
    std::vector<StoredSample> samples;
    std::vector<StoredEvent> events;
    double next_retention = 0;
    for (;;) {
        uint64_t ticket = 0;
        bool stop = false;
        {
            std::unique_lock lock(wake_mutex_);
            wake_.wait_for(lock, config_.batch_interval, [&] { return stopping_ || flush_asked_ > flush_done_; });
            // Ticket and stop flag are read before the queues are taken, so whatever was queued
            // before a flush() call is part of the pass that answers it.
            ticket = flush_asked_;
            stop = stopping_;
        }
        take_queued(samples, events);
        take_alarm_events(events);
        // The batch is discarded without being added to the dropped counts.
        if (!store_->open()) {
            // Recording is off (the reason is in the status): nothing waits.
            samples.clear();
            events.clear();
        } else if ((!samples.empty() || !events.empty()) && store_->write(samples, events)) {
            // The vectors are cleared only after a successful write; after a failed one they stay
            // and grow with the next pass, up to the limits below.
            std::lock_guard lock(ring_mutex_);
            written_points_ += samples.size();
            samples.clear();
            events.clear();
        } else if (samples.size() > kMaxPending || events.size() > kMaxEvents) {
            // Kept for the next try, within bounds: the oldest go first.
            std::lock_guard lock(ring_mutex_);
            // With kMaxPending + 5 samples waiting, extra is 5 and the five oldest go; with fewer
            // it is 0 and the erase does nothing.
            const std::size_t extra = samples.size() > kMaxPending ? samples.size() - kMaxPending : 0;
            dropped_points_ += extra;
            samples.erase(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(extra));
            if (events.size() > kMaxEvents) {
                dropped_events_ += events.size() - kMaxEvents;
                events.erase(events.begin(), events.end() - static_cast<std::ptrdiff_t>(kMaxEvents));
            }
        }
        const double now = unix_seconds_now();
        // Starting from 0, the first pass enforces retention at once, later ones every
        // kRetentionSeconds.
        if (now >= next_retention) {
            store_->enforce_retention(now);
            next_retention = now + kRetentionSeconds;
        }
        {
            std::lock_guard lock(wake_mutex_);
            // Takes the ticket read at the start, not flush_asked_, which may have grown since: a
            // flush asked for during the write must wait for another pass.
            flush_done_ = ticket;
        }
        done_.notify_all();
        if (stop)
            break;
    }
}

nlohmann::json HistoryRecorder::status() const
{
    // The store is asked before ring_mutex_ is taken, so that a slow answer does not hold up
    // observe().
    const HistoryStore *store = this->store();
    const std::string state = store ? store->status() : std::string("opening");
    const uint64_t bytes = store ? store->size_bytes() : 0;
    std::lock_guard lock(ring_mutex_);
    return {{"state", state},
            {"path", config_.store.path},
            {"recorded_variables", config_.record.size()},
            {"points_written", written_points_},
            {"points_dropped", dropped_points_},
            {"events_dropped", dropped_events_},
            {"bytes", bytes}};
}

} // namespace plc_host
