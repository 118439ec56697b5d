// SPDX-License-Identifier: Apache-2.0
// debug_reader.h - the watch union, the forces and writes, and the debug
// reader thread.
//
// The module packs every variable whose watch flag is set, and forcing sets
// that flag too, so the layout of a buffer is the union of the watched and
// the forced indices. Leases add and remove watches (counted per variable,
// so the union holds a variable while any lease watches it); change sets
// add forces and one-shot writes. Each change builds, on the caller's
// thread and under one lock, a complete plan: what to register, the layout
// it gives, the history series of each layout entry, and (when the plan
// carries writes) the plan that follows it once the writes are released.
// The reader applies the newest plan while it still holds a received
// buffer: the cycle cannot pack a new one until FreeDebugData, so every
// buffer the reader decodes was packed with the layout it decodes it with.
// Per buffer the reader updates the statistics, adds to the history (no
// allocation) and publishes one shared snapshot.
#pragma once

#include "host/session/history_book.h"
#include "host/session/module_binding.h"
#include "host/session/statistics.h"
#include "host/session/subscriptions.h"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace plc_host {

class DebugReader {
public:
    using Notice = std::function<void(const std::string &message)>;
    DebugReader(const ModuleApi &api, HistoryBook &history, CycleStatistics &stats, SubscriberList &subscribers,
                Notice notice);

    // One more (or one fewer) lease watching each variable.
    void add_watches(const std::vector<const Variable *> &variables);
    void remove_watches(const std::vector<const Variable *> &variables);
    // A checked set (see Session::apply); throws std::invalid_argument for
    // a write of a forced variable, changing nothing.
    void apply(ChangeKind kind, const std::vector<Change> &changes, const Owner &owner, double now);
    std::vector<ForceRecord> forces() const;
    std::optional<ForceRecord> release(uint32_t index);
    std::vector<ForceRecord> release_all();
    bool is_watched(uint32_t index) const;
    bool is_forced(uint32_t index) const;

    // Called by the reader with every snapshot it publishes, before front
    // ends see it (the alarm engine, the lasting history); set before the
    // reader runs. It must not wait and should not allocate.
    void set_buffer_hook(std::function<void(const ValueSnapshot &snapshot)> hook) { hook_ = std::move(hook); }

    // Control thread, before the reader runs: switches debugging on and
    // registers the set recorded so far.
    void apply_initial();
    // The reader thread's body; returns once the module stops or stop() ran.
    void run();
    // Control thread at stop: debugging off, then the reader woken, so that
    // it ends before stopPLC closes the semaphores it waits on.
    void stop();

    SnapshotPtr latest() const;
    // Snapshots published so far (never reset): a front end that keeps the
    // one it has while this is unchanged takes no lock per read.
    uint64_t publications() const { return publications_.load(std::memory_order_acquire); }

    // Control thread, between stop() and the next apply_initial() (the
    // session restarting in place): ends the stop, forgets the last run's
    // layout and pending writes, and plans the wanted set again. With a
    // new variable list, the watches move to its variables of the same
    // index and kind (the others are dropped) and every force is released:
    // a force of the old program means nothing to a new one. Returns the
    // released forces.
    std::vector<ForceRecord> prepare_next_run(const VariableList *new_list);
    uint64_t deferred_sets() const { return deferred_.load(std::memory_order_relaxed); }
    uint64_t late_sets() const { return late_.load(std::memory_order_relaxed); }

private:
    struct Plan;
    struct HeldForce {
        const Variable *variable = nullptr;
        std::vector<uint8_t> bytes;
        ForceRecord record;
    };
    // Caller holds wanted_mutex_.
    void plan_change(bool touches_program);
    std::shared_ptr<const Plan> build_plan(bool with_writes, bool touches_program);
    // Reader: the plan to apply now while holding the buffer of held_tick
    // (or at start), nullptr when there is none or it waits a buffer.
    std::shared_ptr<const Plan> take_plan(std::optional<uint32_t> held_tick);
    void apply_pending(std::optional<uint32_t> held_tick);
    void publish(const Plan &packed_with, uint32_t tick, const uint8_t *data, uint32_t size);
    uint32_t module_tick() const;

    const ModuleApi &api_;
    HistoryBook &history_;
    CycleStatistics &stats_;
    SubscriberList &subscribers_;
    Notice notice_;
    std::function<void(const ValueSnapshot &snapshot)> hook_;

    mutable std::mutex wanted_mutex_;
    std::map<uint32_t, std::pair<const Variable *, uint32_t>> watched_; // variable, leases watching it
    std::map<uint32_t, HeldForce> forced_;
    std::map<uint32_t, std::pair<const Variable *, std::vector<uint8_t>>> writes_; // not yet registered
    std::shared_ptr<const Plan> pending_;   // built by the last change, not yet applied
    uint64_t plans_made_ = 0;
    int deferrals_ = 0;                     // buffers the pending plan has waited

    // Serialises registration against the stop's "debugging off".
    std::mutex apply_mutex_;
    std::atomic<bool> stopping_{false};
    std::atomic<uint64_t> deferred_{0}, late_{0};

    // Reader side (the control thread touches it only before the reader starts).
    std::shared_ptr<const Plan> active_;
    uint64_t sequence_ = 0;
    bool mismatch_reported_ = false;

    mutable std::mutex latest_mutex_;
    SnapshotPtr latest_;
    std::atomic<uint64_t> publications_{0};
};

// The text of a raw cell value as front ends show it.
std::string cell_value_text(const Variable &variable, const std::vector<uint8_t> &bytes);

} // namespace plc_host
