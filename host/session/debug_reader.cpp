// SPDX-License-Identifier: Apache-2.0
// debug_reader.cpp - wanted debug state, its plans and the reader loop.
#include "host/session/debug_reader.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>

namespace plc_host {

namespace {

double unix_seconds_now()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

} // namespace

std::string cell_value_text(const Variable &variable, const std::vector<uint8_t> &bytes)
{
    if (variable.kind == ValueKind::String) {
        // A whole string value: its length byte, then the characters.
        if (bytes.empty())
            return "";
        // The length byte is capped by what is there: a length of 10 in a value of 4 bytes gives 3
        // characters.
        const std::size_t length = std::min<std::size_t>(bytes[0], bytes.size() - 1);
        return format_value(Value(std::string(bytes.begin() + 1, bytes.begin() + 1 + static_cast<long>(length))));
    }
    // Any other kind is decoded as a debug buffer holding just this variable; bytes that do not
    // give exactly one value show as "?".
    const auto values = decode_debug_buffer({&variable}, bytes.data(), bytes.size());
    return values && values->size() == 1 ? format_value(values->front()) : std::string("?");
}

// One complete set of registrations, and what is needed to decode the buffers packed with it.
// layout, forced and series run in parallel, one entry for each registered variable.
struct DebugReader::Plan {
    uint64_t version = 0;
    // Registering it changes what the program may see (forces, writes,
    // releases): applied only between two cycles, see take_plan.
    bool touches_program = false;
    bool carries_writes = false;
    std::vector<uint32_t> watch_only;                             // registered without a value
    // Pending writes are in here as well as held forces; only the forced flags tell the two apart.
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> forces; // registered with one
    std::vector<const Variable *> layout;                         // ascending index
    std::vector<bool> forced;                                     // held forces (not writes)
    std::vector<HistoryBook::Series *> series;                    // nullptr: no history
    // With writes: the same state without them, applied at the next buffer.
    std::shared_ptr<const Plan> after;
};

DebugReader::DebugReader(const ModuleApi &api, HistoryBook &history, CycleStatistics &stats,
                         SubscriberList &subscribers, Notice notice)
    : api_(api), history_(history), stats_(stats), subscribers_(subscribers), notice_(std::move(notice))
{
    std::lock_guard lock(wanted_mutex_);
    plan_change(false);
}

// Watches are counted for each index, so two watchers of one variable share a registration, and
// the history hears only of the first. The stored pointer is always the one given last.
void DebugReader::add_watches(const std::vector<const Variable *> &variables)
{
    if (variables.empty())
        return;
    std::lock_guard lock(wanted_mutex_);
    for (const Variable *v : variables) {
        auto &entry = watched_[v->index];
        entry.first = v;
        if (entry.second++ == 0)
            history_.watched(v->index);
    }
    plan_change(false);
}

void DebugReader::remove_watches(const std::vector<const Variable *> &variables)
{
    if (variables.empty())
        return;
    std::lock_guard lock(wanted_mutex_);
    for (const Variable *v : variables) {
        const auto it = watched_.find(v->index);
        // An index that is not watched is ignored. Only the last watcher's leaving drops the entry
        // and tells the history.
        if (it != watched_.end() && --it->second.second == 0) {
            watched_.erase(it);
            history_.unwatched(v->index, unix_seconds_now());
        }
    }
    plan_change(false);
}

void DebugReader::apply(ChangeKind kind, const std::vector<Change> &changes, const Owner &owner, double now)
{
    std::vector<std::string> texts;
    // The texts are made before the lock is taken, so formatting does not hold up the reader in
    // take_plan.
    for (const Change &c : changes)
        texts.push_back(cell_value_text(*c.variable, c.bytes));
    std::lock_guard lock(wanted_mutex_);
    // The whole set is checked before anything is changed: if one of three writes meets a forced
    // variable, the throw leaves the other two unapplied as well.
    if (kind == ChangeKind::Write)
        for (const Change &c : changes)
            if (const auto it = forced_.find(c.variable->index); it != forced_.end())
                throw std::invalid_argument("cannot write " + c.variable->name + ": it is forced by " +
                                            it->second.record.owner + " (release it first)");
    for (std::size_t i = 0; i < changes.size(); ++i) {
        const Change &c = changes[i];
        const uint32_t index = c.variable->index;
        if (kind == ChangeKind::Write) {
            // A second write to the same variable before the first is registered replaces it, so
            // the program never gets the earlier value.
            writes_[index] = {c.variable, c.bytes};
            continue;
        }
        // A force takes the place of a write still waiting for the same variable. Together with
        // the check above, this keeps an index from being in writes_ and forced_ at once.
        writes_.erase(index);
        forced_[index] = HeldForce{c.variable, c.bytes, ForceRecord{index, c.variable->name, texts[i], owner, now}};
    }
    plan_change(true);
}

std::vector<ForceRecord> DebugReader::forces() const
{
    std::lock_guard lock(wanted_mutex_);
    std::vector<ForceRecord> records;
    for (const auto &[index, held] : forced_)
        records.push_back(held.record);
    return records;
}

std::optional<ForceRecord> DebugReader::release(uint32_t index)
{
    std::lock_guard lock(wanted_mutex_);
    const auto it = forced_.find(index);
    if (it == forced_.end())
        return std::nullopt;
    ForceRecord record = std::move(it->second.record);
    forced_.erase(it);
    // Passing true matters here: after the last force is released the plan may hold no values at
    // all, yet applying it still changes what the program sees.
    plan_change(true);
    return record;
}

std::vector<ForceRecord> DebugReader::release_all()
{
    std::lock_guard lock(wanted_mutex_);
    std::vector<ForceRecord> records;
    for (auto &[index, held] : forced_)
        records.push_back(std::move(held.record));
    if (records.empty())
        return records;
    forced_.clear();
    plan_change(true);
    return records;
}

bool DebugReader::is_watched(uint32_t index) const
{
    std::lock_guard lock(wanted_mutex_);
    return watched_.count(index) != 0;
}

bool DebugReader::is_forced(uint32_t index) const
{
    std::lock_guard lock(wanted_mutex_);
    return forced_.count(index) != 0;
}

// Merges the wanted state into one plan; callers hold wanted_mutex_. The map yields the ascending
// order that layout needs. With 3 and 7 watched and 7 also forced, layout is 3, 7, watch_only
// holds 3, forces holds 7 and forced is false, true.
std::shared_ptr<const DebugReader::Plan> DebugReader::build_plan(bool with_writes, bool touches_program)
{
    auto plan = std::make_shared<Plan>();
    plan->version = ++plans_made_;
    // variable, registered value (nullptr: watch only), a held force
    struct Entry {
        const Variable *variable;
        const std::vector<uint8_t> *value;
        bool held;
    };
    std::map<uint32_t, Entry> layout;
    for (const auto &[index, entry] : watched_)
        layout[index] = {entry.first, nullptr, false};
    if (with_writes)
        for (const auto &[index, write] : writes_)
            layout[index] = {write.first, &write.second, false};
    // Added last so that a held force overrides a plain watch of the same index, which would
    // otherwise register it without its value.
    for (const auto &[index, held] : forced_)
        layout[index] = {held.variable, &held.bytes, true};
    for (const auto &[index, entry] : layout) {
        if (entry.value)
            plan->forces.emplace_back(index, *entry.value);
        else
            plan->watch_only.push_back(index);
        plan->layout.push_back(entry.variable);
        plan->forced.push_back(entry.held);
        plan->series.push_back(history_.find(index));
    }
    plan->carries_writes = with_writes && !writes_.empty();
    // Applying a plan resets every registration, so one that holds values registers them anew and
    // has to wait for the gap between cycles, even if only a watch was added.
    plan->touches_program = touches_program || !plan->forces.empty();
    return plan;
}

// Callers hold wanted_mutex_. The new plan replaces one not yet taken; it is built from the whole
// wanted state, so watches, forces and writes still waiting are in it too.
void DebugReader::plan_change(bool touches_program)
{
    auto plan = std::const_pointer_cast<Plan>(build_plan(true, touches_program));
    if (plan->carries_writes)
        plan->after = build_plan(false, true);
    pending_ = std::move(plan);
}

uint32_t DebugReader::module_tick() const
{
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer does not model fences; a sequentially consistent
    // load gives it the same ordering to check.
    return std::atomic_ref<uint32_t>(*api_.tick).load(std::memory_order_seq_cst);
#else
    // The fence keeps this load from moving ahead of the stores made before it, which the check
    // after registering in apply_pending relies on.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    return std::atomic_ref<uint32_t>(*api_.tick).load(std::memory_order_relaxed);
#endif
}

// The program's writes go on while the reader registers: a set applied
// while the program runs could reach it half in one cycle. The buffer the
// reader holds was packed at the end of the cycle of held_tick; while the
// tick still says so, the next cycle (which first moves the tick on) has
// not begun, and registering now reaches its program whole.
std::shared_ptr<const DebugReader::Plan> DebugReader::take_plan(std::optional<uint32_t> held_tick)
{
    std::lock_guard lock(wanted_mutex_);
    std::shared_ptr<const Plan> plan = pending_;
    const bool from_pending = plan != nullptr;
    // A pending plan goes first and makes the active plan's after unnecessary, since writes
    // already taken were cleared from writes_ before it was built.
    if (!plan && active_)
        plan = active_->after; // the writes of the active plan have had their cycle
    if (!plan)
        return nullptr;
    // With a buffer of tick 100, a module tick of 101 means the next cycle has begun, so the plan
    // stays where it is and is tried again at the next buffer. After kMaxDeferrals such tries it
    // is applied anyway and counted as late, so a busy program cannot put it off for ever.
    if (held_tick && plan->touches_program && module_tick() != *held_tick) {
        if (deferrals_ < Session::kMaxDeferrals) {
            ++deferrals_;
            deferred_.fetch_add(1, std::memory_order_relaxed);
            return nullptr;
        }
        late_.fetch_add(1, std::memory_order_relaxed);
    }
    deferrals_ = 0;
    if (from_pending) {
        pending_.reset();
        if (plan->carries_writes)
            writes_.clear(); // registered now; later plans leave them out
    }
    return plan;
}

// No buffer is held here, so there is no tick to compare and the plan is applied without deferral.
void DebugReader::apply_initial() { apply_pending(std::nullopt); }

void DebugReader::apply_pending(std::optional<uint32_t> held_tick)
{
    // Lock order is apply_mutex_, then wanted_mutex_ inside take_plan; prepare_next_run keeps the
    // same order. stopping_ is tested under the lock that stop() sets it under, so no resumeDebug
    // follows the suspend made there.
    std::lock_guard apply_lock(apply_mutex_);
    if (stopping_.load())
        return;
    std::shared_ptr<const Plan> plan = take_plan(held_tick);
    if (!plan)
        return;
    api_.suspendDebug(0);
    // The reset drops all earlier registrations, so the plan must be complete: a variable missing
    // from it is no longer watched or forced.
    api_.ResetDebugVariables();
    for (const uint32_t index : plan->watch_only)
        api_.RegisterDebugVariable(index, nullptr);
    for (const auto &[index, bytes] : plan->forces)
        api_.RegisterDebugVariable(index, bytes.data());
    api_.resumeDebug();
    if (held_tick && plan->touches_program && module_tick() != *held_tick)
        late_.fetch_add(1, std::memory_order_relaxed); // the next cycle began while registering
    active_ = std::move(plan);
    // Each newly applied plan may report a mismatch once.
    mismatch_reported_ = false;
}

void DebugReader::run()
{
    for (;;) {
        uint32_t tick = 0;
        uint32_t size = 0;
        void *buffer = nullptr;
        if (api_.GetDebugData(&tick, &size, &buffer) != 0)
            break;
        // A buffer has been handed over by now, so it is given back even when the loop ends here,
        // unlike on the failed call above.
        if (stopping_.load()) {
            api_.FreeDebugData();
            break;
        }
        stats_.buffer_received(CycleStatistics::Clock::now());
        // Applied first, so that a change set meets the most time before
        // the next cycle; the buffer is decoded with the plan it was packed with.
        const std::shared_ptr<const Plan> packed_with = active_;
        apply_pending(tick);
        if (packed_with)
            publish(*packed_with, tick, static_cast<const uint8_t *>(buffer), size);
        api_.FreeDebugData();
    }
}

void DebugReader::publish(const Plan &plan, uint32_t tick, const uint8_t *data, uint32_t size)
{
    auto values = decode_debug_buffer(plan.layout, data, size);
    if (!values) {
        if (!mismatch_reported_ && notice_)
            notice_("a debug buffer of " + std::to_string(size) +
                    " bytes does not match the watched variables; such buffers are skipped");
        mismatch_reported_ = true;
        return;
    }
    auto snapshot = std::make_shared<ValueSnapshot>();
    // Counted only after decoding succeeds, so skipped buffers leave no gap in the sequence.
    snapshot->sequence = ++sequence_;
    snapshot->tick = tick;
    snapshot->host_time = unix_seconds_now();
    snapshot->layout_version = plan.version;
    snapshot->layout = plan.layout;
    snapshot->values = std::move(*values);
    snapshot->forced = plan.forced;
    history_.add_buffer(plan.series, snapshot->values, tick, snapshot->host_time);
    // The hook runs on the reader thread before latest_ and the subscribers get the snapshot, and
    // before the buffer is freed, so a slow hook delays all of them.
    if (hook_)
        hook_(*snapshot);
    SnapshotPtr shared = std::move(snapshot);
    {
        std::lock_guard lock(latest_mutex_);
        latest_ = shared;
        // Raised only after latest_ is set, so whoever sees the new count finds this snapshot or a
        // later one through latest().
        publications_.fetch_add(1, std::memory_order_release);
    }
    subscribers_.publish(shared);
}

void DebugReader::stop()
{
    {
        // Waits for a registration in progress to finish, so its resumeDebug cannot undo this
        // suspend. The transfer comes after the flag is set, so a reader that gets a buffer from
        // it leaves its loop.
        std::lock_guard lock(apply_mutex_);
        stopping_.store(true);
        api_.suspendDebug(1);
    }
    api_.InitiateDebugTransfer();
}

// Call it only while run() is not running: active_ and sequence_ are changed here, and the reader
// uses them without a lock. Without a new list, watches and forces carry over and only waiting
// writes are dropped; with one, all forces are released and returned.
std::vector<ForceRecord> DebugReader::prepare_next_run(const VariableList *new_list)
{
    std::lock_guard apply_lock(apply_mutex_);
    std::vector<ForceRecord> released;
    {
        std::lock_guard lock(wanted_mutex_);
        writes_.clear();
        if (new_list) {
            for (auto it = watched_.begin(); it != watched_.end();) {
                const Variable *now = new_list->at(it->first);
                // Watches are matched by index and kind, not by name. One that stays keeps its
                // count of watchers but must point into the new list.
                if (now && now->kind == it->second.first->kind) {
                    it->second.first = now;
                    ++it;
                } else {
                    it = watched_.erase(it);
                }
            }
            for (auto &[index, held] : forced_)
                released.push_back(std::move(held.record));
            forced_.clear();
        }
        // Built after the pointers are renewed, because the plan's layout copies them; it also
        // replaces a pending plan made for the last run.
        plan_change(false);
    }
    // Otherwise take_plan could still apply the after of the last run's plan, and the first buffer
    // would be decoded with the old layout.
    active_.reset();
    sequence_ = 0;
    mismatch_reported_ = false;
    {
        std::lock_guard lock(latest_mutex_);
        latest_.reset();
    }
    stopping_.store(false);
    return released;
}

SnapshotPtr DebugReader::latest() const
{
    std::lock_guard lock(latest_mutex_);
    return latest_;
}

} // namespace plc_host
