// SPDX-License-Identifier: Apache-2.0
// alarm_engine.cpp - conditions, delays, deadbands and the state machine.
#include "host/session/alarm_engine.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <stdexcept>

namespace plc_host {

// Judges alarm definitions against value snapshots and keeps for each alarm a state, its
// acknowledgement and a possible shelving, with the transitions written to a fixed ring of events.
// evaluate() feeds in new values, operator commands change the acknowledgement or the shelving,
// and statuses() and events_since() read the result. The public methods take one mutex, and the
// helpers find(), record(), judge(), expire() and state_of() expect it to be held already. Times
// are seconds handed in by the callers and compared with one another, so they must all come from
// the same clock.
std::string_view state_name(AlarmState state)
{
    switch (state) {
    case AlarmState::Normal: return "normal";
    case AlarmState::ActiveUnacknowledged: return "active_unacknowledged";
    case AlarmState::ActiveAcknowledged: return "active_acknowledged";
    case AlarmState::ReturnedUnacknowledged: return "returned_unacknowledged";
    case AlarmState::Shelved: return "shelved";
    }
    return "";
}

// What the engine knows of one alarm, at the same index as its definition. The AlarmState is not
// stored but derived by state_of() from active, acknowledged and shelved.
struct AlarmEngine::Track {
    bool judged = true;            // false: its variable left the program
    bool active = false;           // after deadband and delays
    // Negative means that nothing is pending, which relies on times never being negative.
    double pending_since = -1;     // the condition has differed from active since
    bool acknowledged = true;
    bool shelved = false;
    double shelved_until = 0;
    std::string shelved_by, shelve_reason;
    bool has_value = false;
    double value = 0;
    double last_change = 0, last_active = 0, last_return = 0, last_ack = 0, last_shelve = 0;
};

// Members are initialised in the order of their declaration, so definitions_ has to be declared
// before the vectors sized from it. The -1 positions mean "not in the snapshot" until evaluate()
// fills them.
AlarmEngine::AlarmEngine(std::vector<AlarmDefinition> definitions)
    : definitions_(std::move(definitions)), tracks_(definitions_.size()), positions_(definitions_.size(), -1),
      ring_(kEventRing)
{
}

// Defined here because Track is a complete type only in this file.
AlarmEngine::~AlarmEngine() = default;

// Alarms that share a variable contribute it once, and alarms dropped by follow_variables() no
// longer ask for theirs.
std::vector<const Variable *> AlarmEngine::variables() const
{
    std::lock_guard lock(mutex_);
    std::vector<const Variable *> out;
    for (std::size_t i = 0; i < definitions_.size(); ++i)
        if (tracks_[i].judged && std::find(out.begin(), out.end(), definitions_[i].variable) == out.end())
            out.push_back(definitions_[i].variable);
    return out;
}

// Points the alarms at a new variable list, matching by name and kind. An alarm without a match is
// named in the result once, on the call that drops it, and keeps its last state; it is not judged
// again, even if a later list brings the variable back.
std::vector<std::string> AlarmEngine::follow_variables(const VariableList &list)
{
    std::lock_guard lock(mutex_);
    std::vector<std::string> dropped;
    for (std::size_t i = 0; i < definitions_.size(); ++i) {
        const Variable *now = list.find(definitions_[i].variable->name);
        if (now && now->kind == definitions_[i].variable->kind) {
            definitions_[i].variable = now;
        } else if (tracks_[i].judged) {
            tracks_[i].judged = false;
            dropped.push_back(definitions_[i].name);
        }
    }
    // Indexes may have moved with the new list, so this makes the next evaluate() look up the
    // positions again.
    layout_version_ = UINT64_MAX;
    return dropped;
}

// Shelving hides the other two flags. An alarm that has returned but was not acknowledged stays
// out of normal until someone acknowledges it.
AlarmState AlarmEngine::state_of(const Track &t) const
{
    if (t.shelved)
        return AlarmState::Shelved;
    if (t.active)
        return t.acknowledged ? AlarmState::ActiveAcknowledged : AlarmState::ActiveUnacknowledged;
    return t.acknowledged ? AlarmState::Normal : AlarmState::ReturnedUnacknowledged;
}

// A slot of the ring, overwritten in place: the strings keep their room, so
// the reader's transitions allocate nothing.
AlarmEvent &AlarmEngine::record(std::size_t alarm, AlarmState from, const char *cause, double now)
{
    Track &t = tracks_[alarm];
    t.last_change = now;
    // Uses the count before it is raised, so event s sits in slot (s - 1) % kEventRing, where
    // events_since() looks for it.
    AlarmEvent &e = ring_[sequence_ % kEventRing];
    e.sequence = ++sequence_;
    e.time = now;
    e.alarm = static_cast<uint32_t>(alarm);
    e.from = from;
    // Taken from the track as it is now, so callers change the track first and pass in the state
    // they saw before. They fill in by and reason through the returned reference, both cleared
    // here of what the slot held earlier.
    e.to = state_of(t);
    e.cause = cause;
    e.value = t.value;
    e.by.clear();
    e.reason.clear();
    return e;
}

void AlarmEngine::evaluate(const ValueSnapshot &snapshot)
{
    std::lock_guard lock(mutex_);
    // The positions are searched only when the layout changes, not on every snapshot. The binary
    // search needs the layout sorted by ascending variable index.
    if (snapshot.layout_version != layout_version_) {
        layout_version_ = snapshot.layout_version;
        for (std::size_t i = 0; i < definitions_.size(); ++i) {
            const uint32_t index = definitions_[i].variable->index;
            const auto it = std::lower_bound(snapshot.layout.begin(), snapshot.layout.end(), index,
                                             [](const Variable *v, uint32_t x) { return v->index < x; });
            positions_[i] = it != snapshot.layout.end() && (*it)->index == index
                                ? static_cast<int32_t>(it - snapshot.layout.begin())
                                : -1;
        }
    }
    for (std::size_t i = 0; i < definitions_.size(); ++i) {
        const int32_t position = positions_[i];
        if (position >= 0 && tracks_[i].judged && static_cast<std::size_t>(position) < snapshot.values.size())
            judge(i, numeric_value(snapshot.values[static_cast<std::size_t>(position)]), snapshot.host_time);
    }
    // Runs after the judging. An alarm that becomes active in the very snapshot that ends its
    // shelving thus gets a single "expiry" event that leads straight to active_unacknowledged.
    expire(snapshot.host_time);
}

// An alarm comes once the value is past the limit and returns once it is
// back past it by more than the deadband (a value on the limit changes
// nothing); the delays ask the new condition to last.
void AlarmEngine::judge(std::size_t alarm, double value, double now)
{
    const AlarmDefinition &d = definitions_[alarm];
    Track &t = tracks_[alarm];
    t.value = value;
    t.has_value = true;
    bool condition = false;
    switch (d.condition) {
    // With above = 45000 and a deadband of 500, the alarm comes at 45001, holds down to and
    // including 44500 and returns at 44499.
    case AlarmCondition::Above: condition = t.active ? value >= d.limit - d.deadband : value > d.limit; break;
    case AlarmCondition::Below: condition = t.active ? value <= d.limit + d.deadband : value < d.limit; break;
    case AlarmCondition::Equals:
    case AlarmCondition::Is: condition = value == d.limit; break;
    }
    // A value that falls back before the delay has passed cancels the wait, and the next change
    // starts counting from zero.
    if (condition == t.active) {
        t.pending_since = -1;
        return;
    }
    if (t.pending_since < 0)
        t.pending_since = now;
    // With an on_delay of 5 s and a first crossing at 10 s, the alarm comes at the first snapshot
    // from 15 s on. A delay of 0 lets it through at once, since 0 is not less than 0.
    if (now - t.pending_since < (condition ? d.on_delay_s : d.off_delay_s))
        return;
    t.pending_since = -1;
    const AlarmState from = state_of(t);
    t.active = condition;
    if (condition) {
        t.last_active = now;
        t.acknowledged = t.shelved; // a shelved alarm is annunciated only once it is back
    } else {
        t.last_return = now;
    }
    // A shelved alarm is still tracked, but its changes leave no event; the end of the shelving
    // shows where it stands.
    if (!t.shelved)
        record(alarm, from, condition ? "active" : "return", now);
}

// Ends the shelvings whose time is up. An alarm still active then needs acknowledging, even if it
// was acknowledged before, and an inactive one goes to normal.
void AlarmEngine::expire(double now)
{
    for (std::size_t i = 0; i < tracks_.size(); ++i) {
        Track &t = tracks_[i];
        if (!t.shelved || now < t.shelved_until)
            continue;
        t.shelved = false;
        t.acknowledged = !t.active;
        record(i, AlarmState::Shelved, "expiry", now);
    }
}

void AlarmEngine::advance(double now)
{
    std::lock_guard lock(mutex_);
    expire(now);
}

// Ignores case and throws for an unknown name, so callers get a valid index or an exception.
std::size_t AlarmEngine::find(const std::string &name) const
{
    for (std::size_t i = 0; i < definitions_.size(); ++i)
        if (definitions_[i].name.size() == name.size() &&
            std::equal(name.begin(), name.end(), definitions_[i].name.begin(),
                       [](char a, char b) { return std::toupper(static_cast<unsigned char>(a)) ==
                                                   std::toupper(static_cast<unsigned char>(b)); }))
            return i;
    throw std::invalid_argument("unknown alarm '" + name + "'");
}

// Without a name it takes every alarm. Shelved and already acknowledged ones are skipped without
// an error, so the result holds only the names that changed and may be empty.
std::vector<std::string> AlarmEngine::acknowledge(const std::optional<std::string> &name, const std::string &by,
                                                  double now)
{
    std::lock_guard lock(mutex_);
    expire(now);
    std::vector<std::string> done;
    const std::size_t first = name ? find(*name) : 0;
    const std::size_t end = name ? first + 1 : definitions_.size();
    for (std::size_t i = first; i < end; ++i) {
        Track &t = tracks_[i];
        if (t.shelved || t.acknowledged)
            continue;
        const AlarmState from = state_of(t);
        t.acknowledged = true;
        t.last_ack = now;
        record(i, from, "ack", now).by = by;
        done.push_back(definitions_[i].name);
    }
    return done;
}

std::string AlarmEngine::shelve(const std::string &name, const std::string &reason, double duration_s,
                                const std::string &by, double now)
{
    std::lock_guard lock(mutex_);
    const std::size_t i = find(name);
    if (reason.empty() || reason.size() > kMaxAlarmMessageLength)
        throw std::invalid_argument("a shelve needs a reason of 1 to " + std::to_string(kMaxAlarmMessageLength) +
                                    " characters");
    // Written as a negation so that NaN, for which both comparisons are false, is refused as well.
    if (!(duration_s > 0 && duration_s <= kLongestShelveS))
        throw std::invalid_argument("a shelve lasts more than 0 s and at most 7 days");
    // Writes the expiry of an earlier shelving before the new one starts. Shelving an alarm that
    // is still shelved replaces its end time, user and reason.
    expire(now);
    Track &t = tracks_[i];
    const AlarmState from = state_of(t);
    t.shelved = true;
    t.shelved_until = now + duration_s;
    t.shelved_by = by;
    t.shelve_reason = reason;
    t.last_shelve = now;
    AlarmEvent &e = record(i, from, "shelve", now);
    e.by = by;
    e.reason = reason;
    return definitions_[i].name;
}

std::string AlarmEngine::unshelve(const std::string &name, const std::string &by, double now)
{
    std::lock_guard lock(mutex_);
    const std::size_t i = find(name);
    // Comes before the test below, so a shelving that has just run out is recorded as expired and
    // the command then fails with "not shelved".
    expire(now);
    Track &t = tracks_[i];
    if (!t.shelved)
        throw std::invalid_argument("alarm '" + definitions_[i].name + "' is not shelved");
    t.shelved = false;
    t.acknowledged = !t.active;
    record(i, AlarmState::Shelved, "unshelve", now).by = by;
    return definitions_[i].name;
}

// Not const, since it first ends shelvings that are over at the given time and may thereby record
// events.
std::vector<AlarmStatus> AlarmEngine::statuses(double now)
{
    std::lock_guard lock(mutex_);
    expire(now);
    std::vector<AlarmStatus> out;
    out.reserve(definitions_.size());
    for (std::size_t i = 0; i < definitions_.size(); ++i) {
        const AlarmDefinition &d = definitions_[i];
        const Track &t = tracks_[i];
        AlarmStatus s;
        s.name = d.name;
        s.variable = d.variable->name;
        s.priority = d.priority;
        s.state = state_of(t);
        s.active = t.active;
        s.acknowledged = t.acknowledged;
        s.message = d.message;
        // Before the first judged value the status carries none, rather than a misleading 0.
        if (t.has_value)
            s.value = t.value;
        s.last_change = t.last_change;
        s.last_active = t.last_active;
        s.last_return = t.last_return;
        s.last_ack = t.last_ack;
        s.last_shelve = t.last_shelve;
        if (t.shelved) {
            s.shelved_by = t.shelved_by;
            s.shelve_reason = t.shelve_reason;
            s.shelved_until = t.shelved_until;
        }
        out.push_back(std::move(s));
    }
    return out;
}

// Returns events after the given sequence number, oldest first and at most max of them. Events
// already overwritten are skipped: with a ring of 4 and 10 events recorded, asking from 2 gives 7
// to 10, and the jump in sequence numbers shows the loss.
std::vector<AlarmEvent> AlarmEngine::events_since(uint64_t sequence, std::size_t max) const
{
    std::lock_guard lock(mutex_);
    std::vector<AlarmEvent> out;
    uint64_t from = std::max<uint64_t>(sequence, sequence_ > kEventRing ? sequence_ - kEventRing : 0);
    for (uint64_t s = from + 1; s <= sequence_ && out.size() < max; ++s)
        out.push_back(ring_[(s - 1) % kEventRing]);
    return out;
}

// Three boolean metrics for each alarm, or none when the session has no alarm engine. Active shows
// the tracked condition, so it can be true while Shelved is true.
std::vector<AlarmMetric> alarm_metrics(const Session &session)
{
    std::vector<AlarmMetric> out;
    AlarmEngine *engine = session.alarms();
    if (!engine)
        return out;
    const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    for (const AlarmStatus &a : engine->statuses(now)) {
        out.push_back({"Alarms/" + a.name + "/Active", a.active});
        out.push_back({"Alarms/" + a.name + "/Acknowledged", a.acknowledged});
        out.push_back({"Alarms/" + a.name + "/Shelved", a.state == AlarmState::Shelved});
    }
    return out;
}

uint64_t AlarmEngine::last_sequence() const
{
    std::lock_guard lock(mutex_);
    return sequence_;
}

} // namespace plc_host
