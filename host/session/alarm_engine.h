// SPDX-License-Identifier: Apache-2.0
// alarm_engine.h - alarm states as ISA-18.2 names them, evaluated on every
// debug buffer the reader takes.
//
// Each alarm's condition is judged on every buffer (so an excursion of one
// cycle is seen), with its deadband (an active alarm clears only once the
// value is back past the limit by more than the deadband) and its delays
// (the condition must hold for on_delay before the alarm comes, and be gone
// for off_delay before it returns). The states:
//   normal                   not active, acknowledged
//   active_unacknowledged    came, nobody has acknowledged it
//   active_acknowledged      acknowledged, still active
//   returned_unacknowledged  went back to normal before anybody acknowledged
//   shelved                  set aside by an operator with a reason until an
//                            expiry; back by itself when it expires, then
//                            unacknowledged if it is active at that moment
// evaluate() is the reader's call: its work is bounded by the number of
// alarms, and it allocates nothing (positions in the layout are worked out
// again only when the layout changes, into room reserved at construction).
// Every transition goes into a ring of kEventRing events that front ends
// and the history recorder read by sequence number. Time is always given
// (Unix seconds), so tests drive it.
#pragma once

#include "host/session/alarm_config.h"
#include "host/session/session.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plc_host {

enum class AlarmState { Normal, ActiveUnacknowledged, ActiveAcknowledged, ReturnedUnacknowledged, Shelved };
std::string_view state_name(AlarmState state);


struct AlarmStatus {
    std::string name;
    std::string variable;
    AlarmPriority priority = AlarmPriority::Medium;
    AlarmState state = AlarmState::Normal;
    bool active = false;           // the process condition (after delays), shelved or not
    bool acknowledged = true;
    std::string message;
    std::optional<double> value;   // the last value seen
    // Unix seconds of the last transitions, 0 when none yet.
    double last_change = 0, last_active = 0, last_return = 0, last_ack = 0, last_shelve = 0;
    std::string shelved_by, shelve_reason;
    double shelved_until = 0;
};

struct AlarmEvent {
    uint64_t sequence = 0;         // 1, 2, ... never reused
    double time = 0;
    uint32_t alarm = 0;            // position in the definitions
    AlarmState from = AlarmState::Normal, to = AlarmState::Normal;
    // What made it: "active", "return", "ack", "shelve", "unshelve", "expiry".
    const char *cause = "";
    double value = 0;
    std::string by, reason;        // operator actions only
};

class AlarmEngine {
public:
    static constexpr std::size_t kEventRing = 1024;
    static constexpr double kLongestShelveS = 7 * 24 * 3600.0;

    explicit AlarmEngine(std::vector<AlarmDefinition> definitions);
    ~AlarmEngine();
    AlarmEngine(const AlarmEngine &) = delete;
    AlarmEngine &operator=(const AlarmEngine &) = delete;
    const std::vector<AlarmDefinition> &definitions() const { return definitions_; }
    // The variables the engine's lease watches.
    std::vector<const Variable *> variables() const;
    // A new variable list is in place: each alarm follows its variable by
    // name; one whose variable is gone (or changed kind) is no longer
    // judged. Returns the names of those.
    std::vector<std::string> follow_variables(const VariableList &list);

    // Reader thread, once per decoded buffer.
    void evaluate(const ValueSnapshot &snapshot);
    // Timed work without a buffer (shelves expiring while the program is
    // stopped): front ends call it before they read.
    void advance(double now);

    // Operator actions (any thread). Throw std::invalid_argument for an
    // unknown alarm or a bad shelve; return the names they changed.
    std::vector<std::string> acknowledge(const std::optional<std::string> &name, const std::string &by, double now);
    std::string shelve(const std::string &name, const std::string &reason, double duration_s, const std::string &by,
                       double now);
    std::string unshelve(const std::string &name, const std::string &by, double now);

    std::vector<AlarmStatus> statuses(double now);
    // Events after sequence, oldest first, at most max (those the ring
    // has overwritten since are skipped: compare the first one's sequence).
    std::vector<AlarmEvent> events_since(uint64_t sequence, std::size_t max) const;
    uint64_t last_sequence() const;
    const std::string &name_of(uint32_t alarm) const { return definitions_[alarm].name; }

private:
    struct Track;
    std::size_t find(const std::string &name) const; // throws std::invalid_argument
    void judge(std::size_t alarm, double value, double now);
    void expire(double now);
    AlarmState state_of(const Track &track) const;
    AlarmEvent &record(std::size_t alarm, AlarmState from, const char *cause, double now);

    std::vector<AlarmDefinition> definitions_;
    mutable std::mutex mutex_;
    std::vector<Track> tracks_;
    std::vector<int32_t> positions_;          // in the snapshot's layout, -1 absent
    uint64_t layout_version_ = UINT64_MAX;
    std::vector<AlarmEvent> ring_;
    uint64_t sequence_ = 0;
};

// The alarm states as metrics for a front end that publishes them (MQTT:
// "Alarms/NAME/Active", "Alarms/NAME/Acknowledged", "Alarms/NAME/Shelved"),
// every alarm's three in definition order; empty without alarms. Any thread.
struct AlarmMetric {
    std::string name;
    bool value = false;
};
std::vector<AlarmMetric> alarm_metrics(const Session &session);

} // namespace plc_host
