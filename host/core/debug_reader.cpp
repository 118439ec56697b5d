// debug_reader.cpp - wanted debug state, its plans and the reader loop.
#include "host/core/debug_reader.h"

#include <chrono>

namespace plc_host {

namespace {

double unix_seconds_now()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The number a history point keeps for a value (STRING has no ring).
double history_value(const Value &value)
{
    if (const bool *b = std::get_if<bool>(&value))
        return *b ? 1.0 : 0.0;
    if (const int64_t *n = std::get_if<int64_t>(&value))
        return static_cast<double>(*n);
    // Times are kept in milliseconds: 2 s and 500000000 ns give 2000 + 500 = 2500.
    if (const TimeValue *t = std::get_if<TimeValue>(&value))
        return static_cast<double>(t->sec) * 1e3 + static_cast<double>(t->nsec) / 1e6;
    return 0;
}

} // namespace

// Layout, forced and rings run in parallel: entry i of each describes the same variable. A plan is
// not changed once it is pending, so the reader uses it without a lock.
struct DebugReader::Plan {
    uint64_t version = 0;
    std::vector<uint32_t> watch_only;                             // registered without a value
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> forces; // registered with one
    std::vector<const Variable *> layout;                         // ascending index
    std::vector<bool> forced;
    std::vector<HistoryRing *> rings;                             // nullptr: no history
};

DebugReader::DebugReader(const ModuleApi &api, HistoryBook &history, CycleStatistics &stats,
                         SubscriberList &subscribers, Notice notice)
    : api_(api), history_(history), stats_(stats), subscribers_(subscribers), notice_(std::move(notice))
{
    // Makes an empty plan with version 1, so apply_initial has something to apply even if nothing
    // was watched.
    std::lock_guard lock(wanted_mutex_);
    plan_change();
}

void DebugReader::watch(const Variable &variable)
{
    // Must come before plan_change, which only looks rings up and would otherwise record none for
    // this variable.
    if (variable.kind != ValueKind::String)
        history_.ring_for(variable.index); // allocated here, never on the reader's path
    std::lock_guard lock(wanted_mutex_);
    // The address is kept here and in the plans, so the variable must outlive both.
    watched_[variable.index] = &variable;
    plan_change();
}

void DebugReader::unwatch(const Variable &variable)
{
    std::lock_guard lock(wanted_mutex_);
    // The ring stays in the book, so watching the variable again continues its old history.
    watched_.erase(variable.index);
    plan_change();
}

void DebugReader::force(const Variable &variable, std::vector<uint8_t> bytes)
{
    std::lock_guard lock(wanted_mutex_);
    // Forcing again replaces the earlier bytes.
    forced_[variable.index] = {&variable, std::move(bytes)};
    plan_change();
}

void DebugReader::release(const Variable &variable)
{
    std::lock_guard lock(wanted_mutex_);
    forced_.erase(variable.index);
    plan_change();
}

void DebugReader::release_all()
{
    std::lock_guard lock(wanted_mutex_);
    forced_.clear();
    plan_change();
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

void DebugReader::plan_change()
{
    auto plan = std::make_shared<Plan>();
    plan->version = ++plans_made_;
    // The map sorts by index and merges a variable that is both watched and forced. Watching 3 and
    // 7 and forcing 5 and 7 gives the layout 3, 5, 7 with forced false, true, true.
    std::map<uint32_t, std::pair<const Variable *, bool>> layout; // variable, forced
    for (const auto &[index, variable] : watched_) {
        plan->watch_only.push_back(index);
        layout[index] = {variable, false};
    }
    // Runs after the watched loop so that the forced mark wins for an index in both sets.
    for (const auto &[index, entry] : forced_) {
        plan->forces.emplace_back(index, entry.second);
        layout[index] = {entry.first, true};
    }
    for (const auto &[index, entry] : layout) {
        plan->layout.push_back(entry.first);
        plan->forced.push_back(entry.second);
        // Null for a variable that was forced but never watched, and for strings.
        plan->rings.push_back(history_.find(index));
    }
    // May replace a plan that was never applied; nothing is lost, as each plan holds the whole
    // wanted state.
    pending_ = std::move(plan);
}

void DebugReader::apply_initial() { apply_pending(); }

void DebugReader::apply_pending()
{
    // Held to the end, so stop() cannot switch debugging off halfway through and have resumeDebug
    // undo it.
    std::lock_guard apply_lock(apply_mutex_);
    if (stopping_.load())
        return;
    std::shared_ptr<const Plan> plan;
    {
        std::lock_guard lock(wanted_mutex_);
        // Taken out under a short lock, so callers of watch or force do not wait for the module
        // calls below.
        plan = std::move(pending_);
        pending_.reset();
    }
    if (!plan)
        return;
    api_.suspendDebug(0);
    // The plan is a full set and not a difference, so registration starts from a reset.
    api_.ResetDebugVariables();
    for (const uint32_t index : plan->watch_only)
        api_.RegisterDebugVariable(index, nullptr);
    // An index that is also watched is registered a second time here, now with its value, so this
    // loop has to come last.
    for (const auto &[index, bytes] : plan->forces)
        api_.RegisterDebugVariable(index, bytes.data());
    api_.resumeDebug();
    active_ = std::move(plan);
    // A new layout may report a mismatch of its own.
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
        // A buffer received during the stop is not published, but is still given back before the
        // loop ends.
        if (stopping_.load()) {
            api_.FreeDebugData();
            break;
        }
        stats_.buffer_received(CycleStatistics::Clock::now());
        // Comes before apply_pending, since this buffer was packed with the plan that is still
        // active.
        publish(tick, static_cast<const uint8_t *>(buffer), size);
        apply_pending();
        api_.FreeDebugData();
    }
}

void DebugReader::publish(uint32_t tick, const uint8_t *data, uint32_t size)
{
    const Plan &plan = *active_;
    auto values = decode_debug_buffer(plan.layout, data, size);
    if (!values) {
        // One notice per applied plan, or a lasting mismatch would repeat it with every buffer.
        // The early return leaves the sequence number and the latest snapshot as they were.
        if (!mismatch_reported_ && notice_)
            notice_("a debug buffer of " + std::to_string(size) +
                    " bytes does not match the watched variables; such buffers are skipped");
        mismatch_reported_ = true;
        return;
    }
    auto snapshot = std::make_shared<ValueSnapshot>();
    snapshot->sequence = ++sequence_;
    snapshot->tick = tick;
    snapshot->host_time = unix_seconds_now();
    snapshot->layout_version = plan.version;
    snapshot->layout = plan.layout;
    snapshot->values = std::move(*values);
    snapshot->forced = plan.forced;
    for (std::size_t i = 0; i < plan.rings.size(); ++i)
        if (plan.rings[i])
            plan.rings[i]->add({tick, snapshot->host_time, history_value(snapshot->values[i])});
    SnapshotPtr shared = std::move(snapshot);
    {
        // Stored before the subscribers are told, so one that calls latest() in response finds
        // this snapshot or a newer one.
        std::lock_guard lock(latest_mutex_);
        latest_ = shared;
    }
    subscribers_.publish(shared);
}

void DebugReader::stop()
{
    {
        // Waits for a registration under way; one that starts later sees the flag and returns.
        std::lock_guard lock(apply_mutex_);
        stopping_.store(true);
        api_.suspendDebug(1);
    }
    // Comes after the flag is set, so that the woken reader finds it and leaves its loop.
    api_.InitiateDebugTransfer();
}

SnapshotPtr DebugReader::latest() const
{
    // Null until the first buffer has been decoded.
    std::lock_guard lock(latest_mutex_);
    return latest_;
}

} // namespace plc_host
