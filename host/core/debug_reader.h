// debug_reader.h - the watch set, the forces and the debug reader thread.
//
// The module packs every variable whose watch flag is set, and forcing sets
// that flag too, so the layout of a buffer is the union of the watched and
// the forced indices. watch, force and release (any thread) record the
// wanted state and build from it, on the caller's thread, a complete plan:
// what to register, the layout it gives, the history ring of each layout
// entry. The reader applies the newest plan while it still holds a
// received buffer: the cycle cannot pack a new one until FreeDebugData, so
// every buffer the reader decodes was packed with the layout it decodes it
// with. Per buffer the reader updates the statistics, writes the history
// rings (no allocation) and publishes one shared snapshot.
#pragma once

#include "host/core/history_ring.h"
#include "host/core/module_binding.h"
#include "host/core/statistics.h"
#include "host/core/subscriptions.h"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace plc_host {

class DebugReader {
public:
    using Notice = std::function<void(const std::string &message)>;
    DebugReader(const ModuleApi &api, HistoryBook &history, CycleStatistics &stats, SubscriberList &subscribers,
                Notice notice);

    void watch(const Variable &variable);
    void unwatch(const Variable &variable);
    void force(const Variable &variable, std::vector<uint8_t> bytes);
    void release(const Variable &variable);
    void release_all();
    bool is_watched(uint32_t index) const;
    bool is_forced(uint32_t index) const;

    // Control thread, before the reader runs: switches debugging on and
    // registers the set recorded so far.
    void apply_initial();
    // The reader thread's body; returns once the module stops or stop() ran.
    void run();
    // Control thread at stop: debugging off, then the reader woken, so that
    // it ends before stopPLC closes the semaphores it waits on.
    void stop();

    SnapshotPtr latest() const;

private:
    struct Plan;
    // Caller holds wanted_mutex_.
    void plan_change();
    void apply_pending();
    void publish(uint32_t tick, const uint8_t *data, uint32_t size);

    const ModuleApi &api_;
    HistoryBook &history_;
    CycleStatistics &stats_;
    SubscriberList &subscribers_;
    Notice notice_;

    mutable std::mutex wanted_mutex_;
    std::map<uint32_t, const Variable *> watched_;
    std::map<uint32_t, std::pair<const Variable *, std::vector<uint8_t>>> forced_;
    std::shared_ptr<const Plan> pending_;   // built by the last change, not yet applied
    uint64_t plans_made_ = 0;

    // Serialises registration against the stop's "debugging off".
    std::mutex apply_mutex_;
    std::atomic<bool> stopping_{false};

    // Reader side (the control thread touches it only before the reader starts).
    std::shared_ptr<const Plan> active_;
    uint64_t sequence_ = 0;
    bool mismatch_reported_ = false;

    mutable std::mutex latest_mutex_;
    SnapshotPtr latest_;
};

} // namespace plc_host
