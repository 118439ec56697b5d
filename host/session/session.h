// SPDX-License-Identifier: Apache-2.0
// session.h - the session core of plc-host: one object that owns a running
// module, shared by every front end (terminal, web panel, Modbus server).
//
// A Session loads and checks everything up front (module, variable list,
// PLC_ID, retain directory), starts the program, and then runs the host's
// side of every exchange with the module on threads of its own: the debug
// reader (watched values, forces), the Python evaluator and the statistics.
// Front ends call it from their own threads, all at once; none of them can
// slow the debug reader or the cycle:
//   - values reach front ends through Subscriptions, bounded queues that
//     drop their oldest entry when a front end does not keep up;
//   - every front end (and every client of one) watches through a
//     WatchLease of its own; the module is given the union of all leases,
//     so one owner's unwatch never takes a variable from another;
//   - writes and forces come as change sets, checked whole by
//     parse_changes() and handed to apply(): the set is staged as one and
//     the reader applies it in one step while it holds a received buffer,
//     so the program sees all of it from one cycle on, and every buffer
//     the reader decodes was packed with the layout it decodes it with;
//   - each force has an owner; forces() lists them, release() says whose
//     force it ended;
//   - history is kept by change in one pool of the configured size
//     (history_book.h); nothing of it is allocated on the reader's path.
// The session reaches the module only through include/plc_module.h, by the
// names bound in module_binding.h (or, in tests, through the module linked
// into the program: SessionConfig::linked_module, linked_module.h).
//
// The program can be stopped and started again in place (stop_program,
// start_program), with the same module or a new one: the session and what
// front ends hold of it stay; the program slot (program_slot.h) drives it.
//
// Pieces: debug_reader.* (watch union, forces and writes, reader thread),
// subscriptions.*, history_book.*, statistics.*, audit_trail.*,
// python_thread.*, session.cpp (the rest).
#pragma once

#include "host/session/error.h"
#include "host/session/module_binding.h"
#include "host/session/variables.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace plc_host {

class AlarmEngine;
class HistoryRecorder;

enum class RetainStatus { Primary, Backup, Defaults, ColdStart };
// "values restored from retain_buffer_file", ... as the terminal prints it
// after "retain: ".
std::string_view retain_status_text(RetainStatus status);

struct SessionConfig {
    std::string module_path;          // empty: libplc_module.so beside plc-host
    // Module functions already in this process (tests over the simulated
    // module): used instead of loading a file; module_path only names it.
    std::optional<ModuleApi> linked_module;
    std::string vars_path;            // empty: the list beside the module, if any
    std::optional<std::string> plc_id;
    // Set when plc_id was derived from the program's retained layout (not
    // given by the user): the retained values' size of that layout. Before
    // each start the retain files are matched to it (match_retain_files:
    // another layout's file kept aside, one without identifier that fits
    // given the identifier).
    std::optional<uint32_t> derived_id_values_size;
    std::string retain_dir;           // empty: the current directory; start()
                                      // creates it and makes it the process's
                                      // working directory
    bool cold = false;                // remove the retain files before start
    int argc = 0;                     // forwarded to startPLC
    char **argv = nullptr;
    // Human messages of the session (a buffer that does not match its
    // layout, Python unavailable). Called from any session thread.
    std::function<void(const std::string &message)> notice;
    // Every Python text and its answer (--trace-python), Python thread.
    std::function<void(const std::string &text, const std::string &answer)> python_trace;
    // Memory for the history of all variables together (--history-memory).
    std::size_t history_bytes = std::size_t(16) << 20;
    // The alarm definitions (--alarms, alarm_config.h); empty: no alarms.
    std::string alarms_path;
    // The variables of the lasting history (--record), by name with their
    // deadbands, and its database's bounds (--history-db-size, -days). With
    // alarms or recorded variables, history.sqlite in the retain directory
    // keeps them, the alarm transitions and the program commands.
    std::vector<std::pair<std::string, double>> record;
    uint64_t history_db_bytes = uint64_t(256) << 20;
    double history_db_days = 30;
    // Wraps the call of startPLC (real-time settings raise the scheduling of
    // the starting thread just around it). Gets the call, returns its result.
    std::function<int(const std::function<int()> &call_start)> wrap_start;
};

// One decoded debug buffer, shared read-only between front ends.
struct ValueSnapshot {
    uint64_t sequence = 0;        // 1 for the first buffer of the run, +1 per buffer
                                  // published (one that fails to decode is not)
    uint64_t layout_version = 0;  // changes whenever new watches or forces applied
    uint32_t tick = 0;            // __tick of the cycle that packed it
    double host_time = 0;         // Unix seconds when the reader received it
    std::vector<const Variable *> layout; // watched and forced, ascending index
    std::vector<Value> values;    // one per layout entry
    std::vector<bool> forced;     // one per layout entry
    // The value of a variable, nullptr when it is not in this buffer.
    const Value *find(uint32_t index) const;
};
using SnapshotPtr = std::shared_ptr<const ValueSnapshot>;

// A front end's view of the value stream. The reader pushes every decoded
// buffer into each subscription without ever waiting; a full queue drops
// its oldest entry and counts it in missed().
class Subscription {
public:
    virtual ~Subscription() = default;
    // The next snapshot, waiting up to timeout; nullptr on time-out or once
    // the session has stopped and the queue is empty (stopped() then says
    // which). Snapshots queued before the stop are still handed out.
    virtual SnapshotPtr next(std::chrono::milliseconds timeout) = 0;
    virtual uint64_t missed() const = 0;
    virtual bool stopped() const = 0;
};

struct HistoryPoint {
    uint32_t tick = 0;
    double host_time = 0;         // Unix seconds
    double value = 0;             // BOOL 0/1, integers, TIME in milliseconds
};

struct LogEntry {
    uint32_t level = 0;
    uint32_t index = 0;
    uint32_t tick = 0;
    int32_t sec = 0, nsec = 0;
    std::string text;             // control characters replaced by '?'
    bool held = true;             // false: the ring no longer holds it
};

struct StatsSnapshot {
    uint32_t cycles = 0;
    double elapsed_ms = 0;
    double base_period_ms = 0;
    int64_t lost_cycles = 0;
    uint64_t buffers = 0;
    uint64_t intervals = 0;
    double interval_min_ms = 0, interval_mean_ms = 0, interval_max_ms = 0, interval_sd_ms = 0;
    // Debug-buffer intervals: counts per bucket of histogram_bucket_ms (a
    // tenth of the base period), 41 buckets, the last one holding
    // everything from four base periods on.
    double histogram_bucket_ms = 0;
    std::vector<uint64_t> histogram;
    RetainStatus retain = RetainStatus::Defaults;
    std::string module_path;
    std::optional<std::string> plc_id;
    std::string realtime;         // the scheduling in effect, "" when normal
    // Change sets the reader held back because the next cycle had already
    // begun when it came to apply them, and those it applied anyway after
    // holding them back for kMaxDeferrals buffers (see Session::apply).
    uint64_t change_sets_deferred = 0;
    uint64_t change_sets_late = 0;
    // Lines the audit trail could not write, and the last reason.
    uint64_t audit_failures = 0;
    std::string audit_error;
    // The history pool: its size, what is in use, the points held and
    // those dropped for room since the start.
    std::size_t history_budget_bytes = 0, history_used_bytes = 0;
    uint64_t history_points = 0, history_dropped_points = 0;
    // Each front end's own figures, by the name it registered them under
    // (Session::add_status_source), in registration order: each a JSON
    // object's text.
    std::vector<std::pair<std::string, std::string>> front_ends;
};
// Who watches or changes: "terminal", "web 127.0.0.1", "modbus
// 127.0.0.1:40312", "mqtt", "program". Shown in forces and the audit trail.
using Owner = std::string;

// One front end's (or one client's) own watch set. Any thread; destroying
// it ends the lease and removes its watches from the union.
class WatchLease {
public:
    virtual ~WatchLease() = default;
    // Throws std::length_error past the lease's bound (watching an already
    // watched variable again counts nothing).
    virtual void watch(const Variable &variable) = 0;
    virtual void unwatch(const Variable &variable) = 0; // not watched: nothing
    virtual bool watches(uint32_t index) const = 0;
    virtual std::vector<uint32_t> watched() const = 0;  // ascending
};

// One entry of a change set: the variable and its raw cell value (what
// Session::parse_value gives).
struct Change {
    const Variable *variable = nullptr;
    std::vector<uint8_t> bytes;
};
// Write: into the cell once, the program may overwrite it from the next
// cycle on. Force: held until released.
enum class ChangeKind { Write, Force };

struct ForceRecord {
    uint32_t index = 0;
    std::string name;
    std::string value;            // as format_value gives it
    Owner owner;
    double since = 0;             // Unix seconds of the apply() call
};

// The terminal's one-line "stats: ..." text.
std::string format_stats_line(const StatsSnapshot &stats);

class Session {
public:
    // Checks the inputs and loads the module; nothing starts and no file is
    // touched. Throws HostError: BadInput for a bad PLC_ID or variable
    // list, ModuleUnusable for a module that cannot be loaded.
    explicit Session(SessionConfig config);
    ~Session();                   // stops if still running
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    // Prepares the retain directory (created, made the working directory,
    // emptied with cold), sets PLC_ID, starts the program (through
    // wrap_start), the reader and the Python thread; the watches and forces
    // made before apply from the first cycle; run_id() is set. Throws HostError: BadInput
    // when the retain directory cannot be used, Refused when startPLC
    // fails (the session is then stopped). Once per session.
    void start();
    // The ordered stop: debugging off, reader ended, subscriptions stopped,
    // stopPLC (whose final cycle saves the retain file), Python thread ended
    // (a running text is interrupted; one that does not end within 3 s is
    // left behind, see python_left_behind). Any thread, once or more; a
    // call while another one is stopping returns at once (wait_stopped()
    // waits for the end). Before start() it only marks the session stopped.
    void stop();
    bool running() const;

    // The program stopped and started again in place, the session and every
    // front end staying up (leases, subscriptions and status sources carry
    // over; each start gets a new run_id()).
    // stop_program: the ordered stop as stop() does it, but subscriptions
    // stay open (they see no values until the next start); false when the
    // program was not running. start_program: after stop_program, starts
    // again, with a new module file and variable list when module_path is
    // given (loaded and checked first: HostError ModuleUnusable or
    // BadInput, nothing replaced); cold removes the retain files first.
    // With a new module the watches move to the new list's variables of the
    // same index and kind, every force is released (each one a notice), and
    // the on_new_program listeners run before the start; the earlier lists
    // stay alive, so Variable pointers front ends hold never dangle. A
    // failed start throws HostError (Refused), and the program stays
    // stopped (start_program may be called again).
    struct ProgramStart {
        std::string module_path;      // empty: the module in place
        std::string vars_path;        // with module_path: empty = the list beside it
        bool cold = false;
        // With a value: the identifier (and derived_id_values_size) from
        // this start on, as in SessionConfig.
        std::optional<std::optional<std::string>> plc_id;
        std::optional<uint32_t> derived_id_values_size;
    };
    bool stop_program();
    void start_program(const ProgramStart &program);
    // After a start: true once the program has run a cycle, waiting up to limit.
    bool wait_first_cycle(std::chrono::milliseconds limit) const;
    // Called (on the restarting thread) when a new module and variable list
    // are in place, before their first start: a front end re-checks what it
    // built on the old list (the Modbus map) or announces the new program.
    void on_new_program(std::function<void()> listener);
    // A program command (stop, start, load, rollback ...) and its outcome in
    // the audit trail: {"action": "program", "name": command, "value": outcome}.
    void audit_program_command(const Owner &owner, const std::string &command, const std::string &outcome);
    // True once every audit line asked for so far is written (or counted
    // lost), waiting up to limit: the trail's own thread writes them.
    bool wait_audit_written(std::chrono::milliseconds limit) const;
    // Any other line of a front end: {"action": action, "name": name,
    // "value": value} (a sign-in, a refused credential, an acknowledge).
    void audit_event(const Owner &owner, const std::string &action, const std::string &name,
                     const std::string &value);
    // Blocks until stop() has completed (for a front end's serve loop).
    void wait_stopped() const;
    // After stop(): the Python thread did not end and was left running; the
    // module then stays loaded. The terminal ends the process at once.
    bool python_left_behind() const;
    // The retain directory as configured ("": the working directory), for
    // front ends that keep files there and read them before start().
    const std::string &retain_dir() const;

    const VariableList &variables() const;
    std::vector<const Variable *> all_variables() const;   // ascending index
    std::string module_path() const;
    std::optional<std::string> plc_id() const;
    RetainStatus retain_status() const;
    uint32_t tick() const;
    uint64_t base_period_ns() const;

    // A name or index as the terminal takes it; throws std::invalid_argument
    // with the terminal's message ("unknown variable 'X'", no list loaded).
    const Variable &lookup(std::string_view name_or_index) const;
    // Parses and checks a value for a variable as the terminal does; throws
    // std::invalid_argument "cannot force NAME (TYPE): reason".
    std::vector<uint8_t> parse_value(const Variable &variable, std::string_view text) const;

    // The union of every open lease is what the module packs; forced
    // variables are packed too (a variable that nobody watches but that is
    // forced stays in the layout until released).
    bool is_watched(uint32_t index) const;   // by any lease
    bool is_forced(uint32_t index) const;    // held by a force (not a write)

    // A watch set of one owner. The first watch of a variable also makes
    // its history ring (caller's thread). The lease must end before the
    // session does. max_watches 0: no bound.
    std::unique_ptr<WatchLease> open_lease(Owner owner, std::size_t max_watches = 0);

    // Resolves and parses (name or index, value text) pairs whole, in
    // order; the first bad entry throws std::invalid_argument with its
    // reason (unknown name, a value the type does not take, a name given
    // twice). Nothing is applied.
    std::vector<Change> parse_changes(const std::vector<std::pair<std::string, std::string>> &pairs) const;
    // Stages the set whole and returns at once; the reader applies it in
    // one step at its next buffer, so the program sees every change of the
    // set from the same cycle on.
    //   Force: the value is held until released (a later force of the same
    //     variable replaces it and takes its owner).
    //   Write: the value goes into the cell once. It is made of the module's
    //     forcing: the reader registers the value as a force in the apply
    //     step of one buffer and, in the apply step of the next buffer it
    //     receives, registers the set again without it. The cycle packs a
    //     buffer only after its program ran, so the program has run at least
    //     one whole cycle with the value in place and its own writes of the
    //     cell held off; from the cycle after the release on it may
    //     overwrite it.
    // The module's program writes are not stopped while the reader
    // registers; the reader therefore applies a set that changes values
    // only while the cycle that packed the held buffer is still the newest
    // (the module's tick has not moved on), and otherwise holds the set
    // back to the next buffer (at most kMaxDeferrals times, then applies
    // it; both are counted in the statistics).
    // Refused whole with std::invalid_argument, nothing applied: while the
    // program is stopped (stop_program), an entry
    // without a variable or with a value of the wrong size, a variable
    // named twice, a write of a variable that a force holds (the force
    // wins; release it first). An empty set does nothing.
    // Every entry is appended to the audit trail (audit.jsonl in the retain
    // directory, audit_trail.h); a trail that cannot be written does not
    // stop the change.
    void apply(ChangeKind kind, std::vector<Change> changes, const Owner &owner);
    static constexpr int kMaxDeferrals = 50;
    // Field I/O: the variables (by name, any case) that an I/O device
    // drives, each with the device's name. A Write to one of them by any
    // owner but "io DEVICE" is refused whole ("cannot write X: driven by
    // I/O device D"); forces stay open to every owner, so an operator's
    // force wins over the I/O. The device's own writes are not audited: one
    // set a poll would crowd the operators' entries out of the trail. A
    // later call replaces the table; an empty one ends it.
    void set_io_drivers(std::map<std::string, std::string> device_by_variable);
    // The forces held, ascending index.
    std::vector<ForceRecord> forces() const;
    // Ends the force of the variable, whoever holds it; nullopt when it was
    // not forced. Audited with the releasing owner, the released value and
    // whose force it was.
    std::optional<ForceRecord> release(const Variable &variable, const Owner &by);
    std::vector<ForceRecord> release_all(const Owner &by);

    // A fresh text at each start of the program ("" before the first), so
    // that a client can tell a restart from a gap in the values.
    std::string run_id() const;
    // A front end's figures for the statistics: called (from the thread
    // that asks for stats()) each time a snapshot is taken, it returns a
    // JSON object's text; an exception it throws shows as {"error": reason}. A source registered again
    // under the same name replaces the earlier one; an empty function
    // withdraws it. The source must stay callable as long as the session
    // lives, or be withdrawn.
    void add_status_source(std::string name, std::function<std::string()> source);

    // capacity >= 1 snapshots; 1 keeps only the newest (std::invalid_argument
    // for 0). Made before start(), it gets the first buffer; made after
    // stop(), it reports stopped() at once. Dropping the pointer ends it.
    std::shared_ptr<Subscription> subscribe(std::size_t capacity);
    // The newest snapshot, nullptr before the first buffer and while the
    // program is stopped (stop_program).
    SnapshotPtr latest() const;
    // How many snapshots have been published (never reset, not even by a
    // restart): while it is unchanged, a snapshot taken after reading it
    // is still the newest. A lock-free check for front ends that read on
    // every request.
    uint64_t publications() const;

    // History of a watched BOOL or numeric variable: the points kept with a
    // tick after since_tick (0: everything held), oldest first. A point is
    // kept when the value changes (by more than the variable's deadband) and
    // at least every 10 s; all variables share SessionConfig::history_bytes,
    // the variable with the most points giving its oldest ones up first. A
    // variable no lease has watched for 60 s has an empty history. Throws
    // std::invalid_argument when the variable has no history (never
    // watched, or a STRING).
    std::vector<HistoryPoint> history(const Variable &variable, uint32_t since_tick) const;
    // The same points handed to sink a chunk at a time, without a copy of
    // the whole (sink returns false to stop early).
    void stream_history(const Variable &variable, uint32_t since_tick,
                        const std::function<bool(const HistoryPoint *points, std::size_t count)> &sink) const;
    // A change of at most deadband (in the value's unit) keeps no point.
    void set_history_deadband(const Variable &variable, double deadband);

    // Messages of one level from index on, at most max_count, up to the
    // current count. Throws std::invalid_argument for a level >= 4.
    std::vector<LogEntry> log_since(uint32_t level, uint32_t index, std::size_t max_count) const;
    uint32_t log_count(uint32_t level) const;

    // Alarms (alarm_engine.h): nullptr without --alarms. Reading goes to
    // the engine; the operator actions go through the session, which adds
    // an audit line for each ("ack", "shelve", "unshelve"). They throw
    // std::invalid_argument for an unknown alarm or a bad shelve, and when
    // there are no alarms.
    AlarmEngine *alarms() const;
    std::vector<std::string> acknowledge_alarms(const std::optional<std::string> &name, const Owner &by);
    void shelve_alarm(const std::string &name, const std::string &reason, double duration_s, const Owner &by);
    void unshelve_alarm(const std::string &name, const Owner &by);
    // The lasting history (history_recorder.h): nullptr when nothing is
    // recorded and there are no alarms.
    const HistoryRecorder *recorder() const;

    StatsSnapshot stats() const;
    // What the real-time settings report for the statistics.
    void set_realtime_description(std::string text);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace plc_host
