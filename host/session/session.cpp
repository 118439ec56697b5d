// SPDX-License-Identifier: Apache-2.0
// session.cpp - the session core: checks and loading, the start, the
// ordered stop, and the queries front ends make (names, values, log,
// retain status, statistics, history). The reader side is in
// debug_reader.cpp, the Python thread in python_thread.cpp.
#include "host/session/session.h"
#include "host/os/utf8_path.h"

#include "host/session/alarm_config.h"
#include "host/session/alarm_engine.h"
#include "host/session/history_recorder.h"
#include "host/python/python_evaluator.h"
#include "host/session/audit_trail.h"
#include "host/session/debug_reader.h"
#include "host/session/history_book.h"
#include "host/session/module_log.h"
#include "host/session/python_thread.h"
#include "host/session/retain_probe.h"
#include "host/session/statistics.h"
#include "host/session/subscriptions.h"
#include "host/session/status_text.h"


#include <algorithm>
#include <cmath>
#include <atomic>
#include <chrono>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

namespace plc_host {

// Takes one application module through its life: checking and loading in the constructor,
// starting, stopping in a fixed order, and starting again with the same or another program. The
// state goes from Ready over Running and Stopping to Stopped or Idle, and from Idle a new start
// leads back to Running; state_mutex guards it. A debug reader on its own thread holds the watches
// that the leases take, and changes to values pass through it before they reach the audit trail.
// Queries by front ends take their own reference to the module, because a restart may replace it
// meanwhile.
std::string_view retain_status_text(RetainStatus status)
{
    switch (status) {
    case RetainStatus::Primary: return "values restored from retain_buffer_file";
    case RetainStatus::Backup: return "values restored from the backup retain_buffer_file.bak";
    case RetainStatus::Defaults: return "no valid retain file, defaults used";
    case RetainStatus::ColdStart: return "cold start, retain files removed, defaults used";
    }
    return "";
}

const Value *ValueSnapshot::find(uint32_t index) const
{
    // The layout is in ascending index order: a lookup per value of every
    // read of a front end stays short with the whole program watched.
    const auto it = std::lower_bound(layout.begin(), layout.end(), index,
                                     [](const Variable *v, uint32_t i) { return v->index < i; });
    const auto position = static_cast<std::size_t>(it - layout.begin());
    // A values array shorter than the layout gives null for the missing tail instead of a read
    // past its end.
    if (it == layout.end() || (*it)->index != index || position >= values.size())
        return nullptr;
    return &values[position];
}

namespace {

// Idle: the program stopped by stop_program(), the session (front ends'
// subscriptions and leases) still alive and ready to start again.
enum class State { Ready, Running, Stopping, Idle, Stopped };

// A linked module is only wrapped, and path then serves as its name. A failed load becomes a
// HostError, so that callers can tell an unusable module from bad input.
std::unique_ptr<Module> load_module(const SessionConfig &config, const std::string &path)
{
    if (config.linked_module)
        return std::make_unique<Module>(*config.linked_module, path);
    try {
        return std::make_unique<Module>(path);
    } catch (const std::exception &e) {
        throw HostError(ErrorKind::ModuleUnusable, e.what());
    }
}

// The variable list: given, or the one beside a loaded module if present.
VariableList load_variables(const SessionConfig &config, const std::string &module_path)
{
    std::string path = config.vars_path;
    if (path.empty() && !config.linked_module)
        path = variable_list_path_for(module_path);
    // A missing file matters only when it was named: vars_path goes on to load() even if nothing
    // is there, while an absent default list quietly gives an empty one.
    if (path.empty() || (config.vars_path.empty() && !std::filesystem::exists(utf8_path(path))))
        return VariableList::from({});
    try {
        return VariableList::load(path);
    } catch (const std::exception &e) {
        throw HostError(ErrorKind::BadInput, e.what());
    }
}

// text is scratch space of the caller, reused from entry to entry to save an allocation per
// message. Its size is the limit passed to the module.
LogEntry read_log_entry(const ModuleApi &api, uint32_t level, uint32_t index, std::vector<char> &text)
{
    LogEntry entry;
    entry.level = level;
    entry.index = index;
    const uint32_t length = api.GetLogMessage(level, index, text.data(), static_cast<uint32_t>(text.size()),
                                              &entry.tick, &entry.sec, &entry.nsec);
    // Length 0 means that the module gave no text for this index. The entry still carries its
    // level and index, so the caller's sequence has no gap.
    if (length == 0) {
        entry.held = false;
        return entry;
    }
    // The length is cut to the buffer, so a larger one reported by the module cannot cause a read
    // past the end.
    entry.text.assign(text.data(), std::min<std::size_t>(length, text.size()));
    while (!entry.text.empty() && entry.text.back() == '\0')
        entry.text.pop_back();
    // Keeps each message on one line: "a", line feed, "b" becomes "a?b". The cast matters where
    // char is signed, as bytes of 0x80 and above would otherwise count as below 0x20.
    for (char &c : entry.text)
        if (static_cast<unsigned char>(c) < 0x20 && c != '\t')
            c = '?';
    return entry;
}

double unix_seconds_now()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// 16 hexadecimal digits, new at each start.
std::string fresh_run_id()
{
    std::random_device device;
    std::mt19937_64 generator((static_cast<uint64_t>(device()) << 32) ^ device() ^
                              static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
    // Sixteen digits and the terminator; %016llx pads with zeros, so the length is the same for
    // small numbers.
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(generator()));
    return text;
}

// One owner's watch set; the reader holds the union of all of them.
class Lease final : public WatchLease {
public:
    Lease(DebugReader &reader, HistoryBook &history, Owner owner, std::size_t max_watches)
        : reader_(reader), history_(history), owner_(std::move(owner)), max_(max_watches)
    {
    }
    // Hands back everything still watched in one call. The lease holds plain references, so the
    // reader and the history must outlive it.
    ~Lease() override
    {
        std::vector<const Variable *> all;
        for (const auto &[index, v] : mine_)
            all.push_back(v);
        reader_.remove_watches(all);
    }
    void watch(const Variable &variable) override
    {
        std::lock_guard lock(mutex_);
        // Watching a variable twice counts once: the reader hears of it a single time per lease,
        // and one unwatch() ends it.
        if (mine_.count(variable.index))
            return;
        // A limit of 0 means no limit, which the session uses for its own alarm and history
        // leases.
        if (max_ != 0 && mine_.size() >= max_)
            throw std::length_error(owner_ + " may watch at most " + std::to_string(max_) + " variables");
        if (variable.kind != ValueKind::String)
            history_.series_for(variable.index); // made here, never on the reader's path
        reader_.add_watches({&variable});
        // Entered only after the reader has taken the watch, so that an exception there does not
        // leave the lease claiming a variable it never got.
        mine_.emplace(variable.index, &variable);
    }
    void unwatch(const Variable &variable) override
    {
        std::lock_guard lock(mutex_);
        // erase() returns 0 for a variable this lease does not hold, so one owner cannot take away
        // a watch through a lease that never had it.
        if (mine_.erase(variable.index))
            reader_.remove_watches({&variable});
    }
    bool watches(uint32_t index) const override
    {
        std::lock_guard lock(mutex_);
        return mine_.count(index) != 0;
    }
    std::vector<uint32_t> watched() const override
    {
        std::lock_guard lock(mutex_);
        std::vector<uint32_t> out;
        // The map is keyed by index, so the result comes out in ascending index order.
        for (const auto &[index, v] : mine_)
            out.push_back(index);
        return out;
    }

private:
    DebugReader &reader_;
    HistoryBook &history_;
    const Owner owner_;
    const std::size_t max_;
    mutable std::mutex mutex_;
    std::map<uint32_t, const Variable *> mine_;
};

} // namespace

// The state behind Session. The order of the members is part of the design: they are destroyed
// from last to first, so the leases go before the reader they refer to, the reader before the
// history, statistics and subscribers it was given, and the module after all of these.
struct Session::Impl {
    SessionConfig config;
    std::string module_path;              // changes only while Idle, under state_mutex
    // The module in place. Front ends read it from their own threads while a
    // restart may replace it, so each takes its own reference (module_now):
    // the replaced module is unloaded once the last of them lets go.
    std::shared_ptr<Module> module;
    // The functions the debug reader calls: a copy of the module's, replaced
    // only while the reader is stopped.
    ModuleApi reader_api;
    // Every variable list this session had, the current one last: front ends
    // hold Variable pointers of earlier ones, which must never dangle.
    std::vector<std::unique_ptr<VariableList>> lists;
    std::atomic<const VariableList *> variables{nullptr};
    bool cold = false;                    // of the current run
    uint32_t start_tick = 0;              // __tick right after the start
    mutable std::mutex listeners_mutex;
    std::vector<std::function<void()>> program_listeners;
    std::vector<uint8_t> id_bytes;
    std::string plc_id_text;              // what PLC_ID points at while running
    // What PLC_ID pointed at before the start; restore_plc_id() writes it back after stopPLC.
    const char *previous_plc_id = nullptr;
    std::atomic<RetainStatus> retain{RetainStatus::Defaults}; // read by front ends while a start sets it

    std::unique_ptr<HistoryBook> history;
    CycleStatistics stats;
    SubscriberList subscribers;
    std::unique_ptr<DebugReader> reader;
    std::thread reader_thread;
    std::unique_ptr<PythonThread> python;
    // Once set it stays set: start_program() then refuses to run, and the destructor leaves the
    // module loaded.
    bool python_left_behind = false;

    // Alarms and the lasting history, each watching through a lease of its
    // own; ended before the reader (members end in reverse order), the
    // recorder before the engine it reads.
    std::unique_ptr<AlarmEngine> alarms;
    std::vector<RecordedVariable> recorded;
    std::unique_ptr<HistoryRecorder> recorder;
    // The way the reader's buffer hook reaches the recorder; null until start_recorder() has
    // finished building it.
    std::atomic<HistoryRecorder *> recorder_live{nullptr};
    std::unique_ptr<WatchLease> alarm_lease, record_lease;

    mutable std::mutex state_mutex;
    mutable std::condition_variable state_changed;
    State state = State::Ready;
    std::atomic<uint64_t> state_changes{0}; // every set_state (see publications())
    std::string run_id;                   // under state_mutex

    AuditTrail audit{[this](const std::string &message) { notice(message); }};

    mutable std::mutex drivers_mutex;
    std::map<std::string, std::string> io_drivers; // upper-case variable name -> device
    // The device that drives the variable, "" when none does.
    std::string io_driver(const std::string &name) const;

    mutable std::mutex sources_mutex;
    std::vector<std::pair<std::string, std::function<std::string()>>> status_sources;

    // Pairs with the atomic_store in start_program(). The returned reference keeps the module
    // loaded while the caller uses it, even if another takes its place.
    std::shared_ptr<Module> module_now() const { return std::atomic_load(&module); }
    // Takes no reference, so it suits only the start and stop paths, during which the module is
    // not replaced by another thread. Queries go through module_now().
    const ModuleApi &api() const { return module->api(); }
    const VariableList &list() const { return *variables.load(std::memory_order_acquire); }
    void notice(const std::string &message) const
    {
        if (config.notice)
            config.notice(message);
    }
    void set_state(State next)
    {
        {
            // Changed under the mutex so that a waiter cannot test the old state and then miss the
            // notification that follows.
            std::lock_guard lock(state_mutex);
            state = next;
        }
        state_changes.fetch_add(1, std::memory_order_release);
        state_changed.notify_all();
    }
    void prepare_retain_directory() const;
    void remove_retain_files_if_cold() const;
    void start_run();
    void set_list(VariableList list)
    {
        lists.push_back(std::make_unique<VariableList>(std::move(list)));
        // The release store pairs with the acquire in list(): a thread that sees the new pointer
        // also sees the finished list.
        variables.store(lists.back().get(), std::memory_order_release);
    }
    RetainStatus retain_after_start(RetainSource expected, uint32_t notices_before) const;
    void set_plc_id();
    void restore_plc_id();
    void audit_releases(const std::vector<ForceRecord> &released, const Owner &by);
    void load_alarms_and_records();
    void watch_for_alarms_and_history();
    void start_recorder();
    void follow_new_list(const VariableList &list);
    AlarmEngine &alarm_engine() const;
};

// The alarm file and the --record names, checked against the list: exit 2
// for any fault, before anything starts.
void Session::Impl::load_alarms_and_records()
{
    if (!config.alarms_path.empty()) {
        try {
            alarms = std::make_unique<AlarmEngine>(load_alarm_file(config.alarms_path, list()));
        } catch (const AlarmFileError &e) {
            throw HostError(ErrorKind::BadInput, e.what());
        }
    }
    std::set<uint32_t> seen;
    for (const auto &[name, deadband] : config.record) {
        const Variable *v = list().find(name);
        if (!v)
            throw HostError(ErrorKind::BadInput, "--record: unknown variable '" + name + "'");
        if (v->kind == ValueKind::String)
            throw HostError(ErrorKind::BadInput, "--record: " + v->name + " is a STRING; BOOL and numbers are recorded");
        // Written as a negated >= so that NaN, for which every comparison is false, is refused
        // too; isfinite() then catches infinity.
        if (!(deadband >= 0) || !std::isfinite(deadband))
            throw HostError(ErrorKind::BadInput, "--record: the deadband of " + v->name + " must be a number >= 0");
        // Compared by index and not by text, so two spellings that resolve to one variable count
        // as the same.
        if (!seen.insert(v->index).second)
            throw HostError(ErrorKind::BadInput, "--record: " + v->name + " is named twice");
        recorded.push_back({v, deadband});
    }
    // The alarms judge a snapshot before the recorder sees it. Both pointers are tested at each
    // call, as either may be absent and the recorder is made only in start().
    reader->set_buffer_hook([this](const ValueSnapshot &snapshot) {
        if (alarms)
            alarms->evaluate(snapshot);
        if (HistoryRecorder *r = recorder_live.load(std::memory_order_acquire))
            r->observe(snapshot);
    });
}

// Takes the internal leases afresh, both in the constructor and after a change of program. An
// owner with nothing to watch gets no lease at all.
void Session::Impl::watch_for_alarms_and_history()
{
    const auto lease_for = [this](const char *owner, const std::vector<const Variable *> &variables) {
        std::unique_ptr<WatchLease> lease;
        if (variables.empty())
            return lease;
        lease = std::make_unique<Lease>(*reader, *history, owner, 0);
        for (const Variable *v : variables)
            lease->watch(*v);
        return lease;
    };
    alarm_lease.reset();
    record_lease.reset();
    if (alarms)
        alarm_lease = lease_for("alarms", alarms->variables());
    // Until the recorder exists the names checked at loading count. Afterwards its own list does,
    // because a new program may have made it drop some of them.
    std::vector<const Variable *> recorded_now = recorder ? recorder->variables() : std::vector<const Variable *>{};
    if (!recorder)
        for (const RecordedVariable &r : recorded)
            recorded_now.push_back(r.variable);
    record_lease = lease_for("history", recorded_now);
}

// In the retain directory, once it is the working directory.
void Session::Impl::start_recorder()
{
    // A later call finds the recorder in place and returns. With neither alarms nor recorded
    // variables nothing is set up.
    if (recorder || (!alarms && recorded.empty()))
        return;
    HistoryRecorder::Config c;
    // Made absolute here, so the path no longer depends on the working directory.
    c.store.path = utf8_string(std::filesystem::current_path() / "history.sqlite");
    c.store.max_bytes = config.history_db_bytes;
    // Days become seconds: 30 days are 2592000 s.
    c.store.max_age_s = config.history_db_days * 86400;
    c.record = recorded;
    recorder = std::make_unique<HistoryRecorder>(std::move(c), alarms.get(),
                                                 [this](const std::string &message) { notice(message); });
    // Published last, so the hook cannot meet a half-built recorder.
    recorder_live.store(recorder.get(), std::memory_order_release);
}

// A new program: alarms and recorded variables follow their variables by
// name; those whose variable is gone are left out (one notice each).
void Session::Impl::follow_new_list(const VariableList &new_list)
{
    if (alarms)
        for (const std::string &name : alarms->follow_variables(new_list))
            notice("alarm " + name + " is no longer judged: its variable is not in the new program");
    if (recorder) {
        const std::size_t before = recorder->variables().size();
        recorder->follow_variables(new_list);
        // The counts before and after show whether variables were left out; one notice covers them
        // all.
        if (recorder->variables().size() != before)
            notice("some recorded variables are not in the new program and are no longer recorded");
    }
    // The leases still hold variables of the previous list, so they are taken again from what the
    // alarms and the recorder follow now.
    watch_for_alarms_and_history();
}

// The gate for alarm commands: without an alarm file they end here with an explanation, before
// anything is changed or audited.
AlarmEngine &Session::Impl::alarm_engine() const
{
    if (!alarms)
        throw std::invalid_argument("no alarms are defined (plc-host --alarms FILE)");
    return *alarms;
}

void Session::Impl::prepare_retain_directory() const
{
    // With no directory given, the current one serves. Otherwise the change applies to the whole
    // process, and the audit trail, the history and the retain files all depend on it.
    if (!config.retain_dir.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(utf8_path(config.retain_dir), ec);
        if (!ec)
            std::filesystem::current_path(utf8_path(config.retain_dir), ec);
        if (ec)
            throw HostError(ErrorKind::BadInput,
                               "cannot work in the directory " + config.retain_dir + (ec ? ": " + ec.message() : ""));
    }
}

void Session::Impl::remove_retain_files_if_cold() const
{
    if (cold) {
        std::error_code ec;
        // A file that is not there is no error for remove(), so a cold start also works in an
        // empty directory.
        std::filesystem::remove(kRetainPrimary, ec);
        std::filesystem::remove(kRetainBackup, ec);
    }
}

// The module says only when it fell back to defaults (a level-1 message);
// where restored values came from is what the host's own probe found.
RetainStatus Session::Impl::retain_after_start(RetainSource expected, uint32_t notices_before) const
{
    if (cold)
        return RetainStatus::ColdStart;
    std::vector<char> text(PLC_LOG_MAX_MESSAGE + 1);
    // Only messages added since the count taken before the start are read, so one left by an
    // earlier run of the same module does not count. With 3 before and 5 now, indices 3 and 4 are
    // examined.
    for (uint32_t index = notices_before; index < api().GetLogCount(1); ++index)
        if (read_module_notice(read_log_entry(api(), 1, index, text).text) == ModuleNotice::RetainDefaults)
            return RetainStatus::Defaults;
    if (expected == RetainSource::None)
        return RetainStatus::Defaults;
    return expected == RetainSource::Primary ? RetainStatus::Primary : RetainStatus::Backup;
}

// The identifier is read once, inside startPLC; the module keeps the
// pointer, so it is put back once the program has stopped.
void Session::Impl::set_plc_id()
{
    previous_plc_id = *api().PLC_ID;
    // Without a configured identifier the module's own pointer stays in place, and restoring it
    // later changes nothing.
    if (config.plc_id) {
        // PLC_ID is made to point into this member, so it must not change before restore_plc_id()
        // has run.
        plc_id_text = *config.plc_id;
        *api().PLC_ID = plc_id_text.c_str();
    }
}

void Session::Impl::restore_plc_id() { *api().PLC_ID = previous_plc_id; }

// Settles what can be checked without running the program, so that bad input surfaces as a
// HostError before startPLC. The identifier comes first, as it needs no module; the variable list
// must precede the alarms and recorded names that are looked up in it.
Session::Session(SessionConfig config) : impl_(std::make_unique<Impl>())
{
    Impl &s = *impl_;
    s.config = std::move(config);
    if (s.config.plc_id) {
        try {
            s.id_bytes = identifier_bytes(*s.config.plc_id);
        } catch (const std::invalid_argument &e) {
            throw HostError(ErrorKind::BadInput, e.what());
        }
    }
    const std::string given = s.config.module_path.empty() && !s.config.linked_module ? default_module_path()
                                                                                       : s.config.module_path;
    // Made absolute now, because start() may change the working directory and a relative path
    // would then mean another place.
    s.module_path = given.empty() ? std::string("(linked module)") : utf8_string(std::filesystem::absolute(utf8_path(given)));
    s.module = load_module(s.config, s.module_path);
    s.set_list(load_variables(s.config, s.module_path));
    // Filled before the reader is built on it.
    s.reader_api = s.api();
    s.cold = s.config.cold;
    try {
        s.history = std::make_unique<HistoryBook>(s.config.history_bytes);
    } catch (const std::bad_alloc &) {
        // The shift turns bytes into MiB: 67108864 is shown as 64.
        throw HostError(ErrorKind::BadInput, "cannot reserve " + std::to_string(s.config.history_bytes >> 20) +
                                          " MiB for the history (--history-memory)");
    }
    s.reader = std::make_unique<DebugReader>(s.reader_api, *s.history, s.stats, s.subscribers,
                                             [this](const std::string &message) { impl_->notice(message); });
    s.load_alarms_and_records();
    // Comes after the alarms and recorded names are known, since the leases are drawn from them.
    s.watch_for_alarms_and_history();
}

Session::~Session()
{
    stop();
    // stop() returns at once when another thread is already carrying out a stop, hence the wait.
    wait_stopped();
    // An abandoned Python thread may still be executing module code, and unloading the file would
    // pull that code away from under it.
    if (impl_->python_left_behind)
        impl_->module->leave_loaded();
}

void Session::start()
{
    Impl &s = *impl_;
    {
        std::lock_guard lock(s.state_mutex);
        // Only Ready passes. A start refused in start_run() ends in Stopped, so the same session
        // cannot try again; a stopped program goes through start_program().
        if (s.state != State::Ready)
            throw std::logic_error("a session starts once");
    }
    s.prepare_retain_directory();
    // The audit trail and the history live in the working directory, so the retain directory has
    // to be entered before either is opened.
    s.audit.open(utf8_string(std::filesystem::current_path()));
    s.start_recorder();
    if (s.recorder)
        add_status_source("lasting history", [&s] { return s.recorder->status().dump(); });
    // Time zone data is loaded once, before any thread: localtime_r in the
    // front ends would otherwise load it while the interpreter's start
    // reads the same globals.
    tzset();
    start_python_interpreter(); // before any thread uses the standard streams
    try {
        s.start_run();
    } catch (const HostError &) {
        // Ends the subscriptions, and the state set next releases anyone in wait_stopped(), since
        // no run will follow.
        s.subscribers.close_all();
        s.set_state(State::Stopped);
        throw;
    }
}

// One start of the program, in the retain directory already prepared:
// PLC_ID, startPLC, reader and Python thread. A failed start leaves the
// program stopped and throws HostError (Refused).
void Session::Impl::start_run()
{
    remove_retain_files_if_cold();
    // The module opens the retain files with plain blocking calls: a FIFO
    // there would hold its start (and the host) for ever.
    for (const char *name : {kRetainPrimary, kRetainBackup})
        if (const std::optional<std::string> refusal = retain_path_refusal(name))
            throw HostError(ErrorKind::BadInput, *refusal);
    // Files are moved or rewritten only when the identifier was derived from the retained layout.
    // This precedes the probe, which must see the files as the module will find them.
    if (config.derived_id_values_size)
        for (const std::string &note : match_retain_files(id_bytes, *config.derived_id_values_size))
            notice(note);
    // Has to happen before startPLC, while the files are still those the module is about to read.
    const RetainSource expected = probe_retain_files(id_bytes);
    set_plc_id();
    // The mark from which retain_after_start() reads the log.
    const uint32_t notices_before = api().GetLogCount(1);
    const std::function<int()> call_start = [this] { return api().startPLC(config.argc, config.argv); };
    // A wrapper receives the call and must pass on its result, as anything but 0 counts as a
    // failed start.
    if ((config.wrap_start ? config.wrap_start(call_start) : call_start()) != 0) {
        api().stopPLC(); // releases whatever the failed start had created
        restore_plc_id();
        throw HostError(ErrorKind::Refused,
                           "startPLC failed: the module did not start (its reason, if it gave one, is printed above)");
    }
    // The reference point for wait_first_cycle(), which looks for any other value.
    start_tick = module->tick();
    stats.started(start_tick, module->base_period_ns());
    retain = retain_after_start(expected, notices_before);
    {
        std::lock_guard lock(state_mutex);
        run_id = fresh_run_id();
    }
    // Done before the reader thread exists, so it cannot run alongside reader->run().
    reader->apply_initial();
    reader_thread = std::thread([this] { reader->run(); });
    PythonTrace trace;
    if (config.python_trace)
        trace = config.python_trace;
    python = std::make_unique<PythonThread>(
        api().PythonIterator, [this](const std::string &message) { notice(message); }, trace);
    // Set last: whoever sees Running may count on a reader thread to join and a Python thread to
    // finish, as both stop paths do.
    set_state(State::Running);
}

void Session::stop()
{
    Impl &s = *impl_;
    {
        std::unique_lock lock(s.state_mutex);
        // Nothing runs in these states, so there is nothing to take down and the session goes
        // straight to Stopped.
        if (s.state == State::Ready || s.state == State::Idle) {
            s.state = State::Stopped;
            // Released first, so that the subscribers are not closed with state_mutex held.
            lock.unlock();
            s.subscribers.close_all();
            s.state_changed.notify_all();
            return;
        }
        // Another call is stopping the program or has stopped it. This one returns without
        // waiting; wait_stopped() is there for callers that need the end.
        if (s.state != State::Running)
            return;
        s.state = State::Stopping;
    }
    // The order matters. The reader calls into the module, so its thread is joined before stopPLC;
    // the Python thread comes last, because its loop ends only when stopPLC closes the exchange.
    s.reader->stop();
    s.reader_thread.join();
    s.subscribers.close_all();
    s.api().stopPLC();
    s.restore_plc_id();
    if (!s.python->finish()) {
        s.python->abandon();
        s.python_left_behind = true;
    }
    s.set_state(State::Stopped);
}

// Follows the order of stop() but leaves the subscriptions open and ends in Idle, from which
// start_program() can go on. Returns false when no program was running, or when another thread is
// already stopping it.
bool Session::stop_program()
{
    Impl &s = *impl_;
    {
        std::lock_guard lock(s.state_mutex);
        if (s.state != State::Running)
            return false;
        s.state = State::Stopping;
    }
    s.reader->stop();
    s.reader_thread.join();
    s.api().stopPLC();
    s.restore_plc_id();
    if (!s.python->finish()) {
        s.python->abandon();
        s.python_left_behind = true;
    }
    s.set_state(State::Idle);
    return true;
}

// Starts the program again from Idle, with another module if a path is given. Any exception brings
// the state back to Idle, so the caller may try once more; if it comes after the exchange, the new
// module and its list stay in place.
void Session::start_program(const ProgramStart &program)
{
    Impl &s = *impl_;
    {
        std::lock_guard lock(s.state_mutex);
        if (s.state != State::Idle)
            throw std::logic_error("the program starts again only once stop_program() stopped it");
        if (s.python_left_behind)
            throw HostError(ErrorKind::Internal, "the Python thread of the last run did not end: restart plc-host");
        s.state = State::Stopping; // taken: no second start meanwhile
    }
    const VariableList *new_list = nullptr;
    try {
        // A linked module cannot be exchanged, so a path given for one is ignored and the same
        // program starts again.
        if (!program.module_path.empty() && !s.config.linked_module) {
            // Everything is loaded and checked before anything is replaced.
            const std::string path = utf8_string(std::filesystem::absolute(utf8_path(program.module_path)));
            auto module = load_module(s.config, path);
            // A copy with only the list's path changed, so load_variables() applies its usual
            // rule: a named list must load, an unnamed one is sought beside the new module.
            SessionConfig given = s.config;
            given.vars_path = program.vars_path;
            VariableList list = load_variables(given, path);
            {
                std::lock_guard lock(s.state_mutex);
                s.module_path = path;
            }
            std::atomic_store(&s.module, std::shared_ptr<Module>(std::move(module)));
            s.reader_api = s.api();
            s.set_list(std::move(list));
            new_list = &s.list();
        }
        s.cold = program.cold;
        // An optional within an optional: the outer one empty keeps the present identifier, the
        // inner one empty removes it, and a text replaces it.
        if (program.plc_id) {
            // Parsed before the lock and the assignments, so a malformed identifier throws with
            // the old one still in force.
            std::vector<uint8_t> bytes = *program.plc_id ? identifier_bytes(**program.plc_id) : std::vector<uint8_t>{};
            std::lock_guard lock(s.state_mutex);
            s.config.plc_id = *program.plc_id;
            s.config.derived_id_values_size = program.derived_id_values_size;
            s.id_bytes = std::move(bytes);
        }
        // new_list is null when the same module starts again. The forces that come back as
        // released are announced and audited, so that none vanishes unnoticed.
        const std::vector<ForceRecord> released = s.reader->prepare_next_run(new_list);
        for (const ForceRecord &force : released)
            s.notice("force of " + force.name + " (" + force.value + ", by " + force.owner +
                     ") released: a new program is in place");
        s.audit_releases(released, "program");
        if (new_list)
            s.follow_new_list(*new_list);
        if (new_list) {
            std::vector<std::function<void()>> listeners;
            {
                // The listeners are copied and called without the lock, so one of them may
                // register another without a deadlock. They run before the new program starts.
                std::lock_guard lock(s.listeners_mutex);
                listeners = s.program_listeners;
            }
            for (const auto &listener : listeners)
                listener();
        }
        s.start_run();
    } catch (...) {
        s.set_state(State::Idle);
        throw;
    }
}

// Polls every 5 ms until the cycle has moved the tick. Returns false when the limit passes or the
// program leaves Running.
bool Session::wait_first_cycle(std::chrono::milliseconds limit) const
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        {
            std::lock_guard lock(impl_->state_mutex);
            if (impl_->state != State::Running)
                return false;
        }
        // Tested for inequality, so a tick that wraps from its maximum to 0 still counts as a
        // cycle. The test precedes the deadline, so even a limit of 0 gets one look.
        if (impl_->module_now()->tick() != impl_->start_tick)
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

bool Session::wait_audit_written(std::chrono::milliseconds limit) const { return impl_->audit.wait_written(limit); }

void Session::audit_program_command(const Owner &owner, const std::string &command, const std::string &outcome)
{
    // One time is taken for both records, so the audit line and the history event can be matched.
    const double now = unix_seconds_now();
    impl_->audit.append({{owner, "program", command, outcome, ""}}, now);
    if (impl_->recorder)
        impl_->recorder->add_event({now, "program", command, outcome, 0, owner});
}

AlarmEngine *Session::alarms() const { return impl_->alarms.get(); }
const HistoryRecorder *Session::recorder() const { return impl_->recorder.get(); }

std::vector<std::string> Session::acknowledge_alarms(const std::optional<std::string> &name, const Owner &by)
{
    const double now = unix_seconds_now();
    std::vector<std::string> done = impl_->alarm_engine().acknowledge(name, by, now);
    std::vector<AuditEntry> entries;
    // One audit line for each alarm the engine reports as acknowledged; an empty result adds no
    // entries.
    for (const std::string &n : done)
        entries.push_back({by, "ack", n, "", ""});
    impl_->audit.append(entries, now);
    return done;
}

void Session::shelve_alarm(const std::string &name, const std::string &reason, double duration_s, const Owner &by)
{
    const double now = unix_seconds_now();
    // The engine acts first and returns the name to log, so a request it refuses by throwing
    // leaves no audit line.
    const std::string shelved = impl_->alarm_engine().shelve(name, reason, duration_s, by, now);
    char until[32];
    std::snprintf(until, sizeof until, "%.0f s", duration_s);
    // The duration is added to the reason: "repair" for 90 seconds is logged as "repair (for 90
    // s)".
    impl_->audit.append({{by, "shelve", shelved, reason + " (for " + until + ")", ""}}, now);
}

void Session::unshelve_alarm(const std::string &name, const Owner &by)
{
    const double now = unix_seconds_now();
    const std::string unshelved = impl_->alarm_engine().unshelve(name, by, now);
    impl_->audit.append({{by, "unshelve", unshelved, "", ""}}, now);
}

void Session::audit_event(const Owner &owner, const std::string &action, const std::string &name,
                          const std::string &value)
{
    impl_->audit.append({{owner, action, name, value, ""}}, unix_seconds_now());
}

// The listener stays registered, so whatever it captures must live as long as programs can be
// started. It is called on the thread that runs start_program(), and only when a new module is in
// place.
void Session::on_new_program(std::function<void()> listener)
{
    std::lock_guard lock(impl_->listeners_mutex);
    impl_->program_listeners.push_back(std::move(listener));
}

bool Session::running() const
{
    std::lock_guard lock(impl_->state_mutex);
    return impl_->state == State::Running;
}

void Session::wait_stopped() const
{
    std::unique_lock lock(impl_->state_mutex);
    // Idle does not end this wait: a program stopped in place can run again, and only stop() or a
    // refused first start finishes the session.
    impl_->state_changed.wait(lock, [this] { return impl_->state == State::Stopped; });
}

const std::string &Session::retain_dir() const { return impl_->config.retain_dir; }

bool Session::python_left_behind() const
{
    std::lock_guard lock(impl_->state_mutex);
    return impl_->state == State::Stopped && impl_->python_left_behind;
}

const VariableList &Session::variables() const { return impl_->list(); }

std::vector<const Variable *> Session::all_variables() const
{
    std::vector<const Variable *> all;
    // Walks the whole index range and skips the numbers for which the list has no entry, so the
    // result is in ascending index order.
    for (uint32_t index = 0; index < PLC_VARIABLE_COUNT; ++index)
        if (const Variable *v = impl_->list().at(index))
            all.push_back(v);
    return all;
}

std::string Session::module_path() const
{
    // Returned as a copy made under the lock, since start_program() may replace the path while
    // front ends ask.
    std::lock_guard lock(impl_->state_mutex);
    return impl_->module_path;
}
std::optional<std::string> Session::plc_id() const
{
    std::lock_guard lock(impl_->state_mutex);
    return impl_->config.plc_id;
}
RetainStatus Session::retain_status() const { return impl_->retain.load(); }
uint32_t Session::tick() const { return impl_->module_now()->tick(); }
uint64_t Session::base_period_ns() const { return impl_->module_now()->base_period_ns(); }

// The reference stays valid across a change of program, because earlier lists are kept. apply()
// nevertheless accepts only variables of the current one.
const Variable &Session::lookup(std::string_view name_or_index) const
{
    const std::string name(name_or_index);
    const VariableList &list = impl_->list();
    if (list.size() == 0)
        throw std::invalid_argument("cannot resolve '" + name + "': no variable list is loaded (use --vars PATH)");
    const Variable *v = list.find(name);
    if (!v)
        throw std::invalid_argument("unknown variable '" + name + "'");
    return *v;
}

std::vector<uint8_t> Session::parse_value(const Variable &variable, std::string_view text) const
{
    try {
        return parse_force_value(variable.kind, text);
    } catch (const std::invalid_argument &e) {
        // The parser knows only the type and the text, so the variable's name and type are added
        // to its message here.
        throw std::invalid_argument("cannot force " + variable.name + " (" + std::string(kind_name(variable.kind)) +
                                    "): " + e.what());
    }
}

bool Session::is_watched(uint32_t index) const { return impl_->reader->is_watched(index); }
bool Session::is_forced(uint32_t index) const { return impl_->reader->is_forced(index); }

// The lease refers to the session's reader and history, so it must be given up before the session
// is destroyed.
std::unique_ptr<WatchLease> Session::open_lease(Owner owner, std::size_t max_watches)
{
    return std::make_unique<Lease>(*impl_->reader, *impl_->history, std::move(owner), max_watches);
}

// Resolves and parses the whole set before returning, so one bad name or value refuses all of it
// and nothing has been applied by then.
std::vector<Change> Session::parse_changes(const std::vector<std::pair<std::string, std::string>> &pairs) const
{
    std::vector<Change> changes;
    std::set<uint32_t> seen;
    for (const auto &[name, text] : pairs) {
        const Variable &v = lookup(name);
        if (!seen.insert(v.index).second)
            throw std::invalid_argument(v.name + " is given twice in one set");
        changes.push_back({&v, parse_value(v, text)});
    }
    return changes;
}

// Checks the whole set before the reader gets it, so a faulty change keeps the others from being
// applied too. The audit lines follow only once the reader has taken the set.
void Session::apply(ChangeKind kind, std::vector<Change> changes, const Owner &owner)
{
    std::set<uint32_t> seen;
    for (const Change &c : changes) {
        // Compares the pointer itself: a variable kept from an earlier program is refused even
        // when the current one has another at the same index.
        if (c.variable == nullptr || impl_->list().at(c.variable->index) != c.variable)
            throw std::invalid_argument("a change names no variable of this session");
        if (c.bytes.size() != value_size(c.variable->kind))
            throw std::invalid_argument("a value for " + c.variable->name + " of " + std::to_string(c.bytes.size()) +
                                        " bytes is not a " + std::string(kind_name(c.variable->kind)));
        if (!seen.insert(c.variable->index).second)
            throw std::invalid_argument(c.variable->name + " is given twice in one set");
    }
    if (changes.empty())
        return;
    {
        std::lock_guard lock(impl_->state_mutex);
        // Ready is not refused, so changes can be handed over before the first start.
        if (impl_->state == State::Idle || impl_->state == State::Stopping)
            throw std::invalid_argument("the program is stopped: nothing is written or forced");
    }
    bool by_driver = false;
    // Only writes are checked against the I/O drivers; a force on a driven variable goes through.
    if (kind == ChangeKind::Write)
        for (const Change &c : changes)
            if (const std::string device = impl_->io_driver(c.variable->name); !device.empty()) {
                // A variable driven by device "rack1" can be written only by the owner "io rack1".
                if (owner != "io " + device)
                    throw std::invalid_argument("cannot write " + c.variable->name + ": driven by I/O device " +
                                                device);
                by_driver = true;
            }
    const double now = unix_seconds_now();
    impl_->reader->apply(kind, changes, owner, now);
    // A set that wrote a driven variable adds no audit lines, which keeps the devices' own updates
    // out of the trail.
    if (by_driver)
        return;
    std::vector<AuditEntry> entries;
    for (const Change &c : changes)
        entries.push_back({owner, kind == ChangeKind::Write ? "write" : "force", c.variable->name,
                           cell_value_text(*c.variable, c.bytes), ""});
    impl_->audit.append(entries, now);
}

std::string Session::Impl::io_driver(const std::string &name) const
{
    std::string upper_name(name);
    // The keys are stored in upper case, so the name is folded before the search. The cast is
    // needed because toupper() is undefined for negative values other than EOF.
    for (char &ch : upper_name)
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    std::lock_guard lock(drivers_mutex);
    const auto it = io_drivers.find(upper_name);
    return it == io_drivers.end() ? std::string() : it->second;
}

void Session::set_io_drivers(std::map<std::string, std::string> device_by_variable)
{
    // Built completely before the lock is taken, then exchanged in one step: a writer checks
    // against the old table or the new one, not a mixture.
    std::map<std::string, std::string> upper;
    for (auto &[name, device] : device_by_variable) {
        std::string key(name);
        for (char &ch : key)
            ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        // emplace() keeps the first of two names that differ only in case. The source map is
        // sorted, so "Motor" comes before "motor" and its device stays.
        upper.emplace(std::move(key), std::move(device));
    }
    std::lock_guard lock(impl_->drivers_mutex);
    impl_->io_drivers = std::move(upper);
}

void Session::Impl::audit_releases(const std::vector<ForceRecord> &released, const Owner &by)
{
    std::vector<AuditEntry> entries;
    // Two owners are recorded: by is the one who released, r.owner the one who had set the force.
    for (const ForceRecord &r : released)
        entries.push_back({by, "release", r.name, r.value, r.owner});
    audit.append(entries, unix_seconds_now());
}

std::vector<ForceRecord> Session::forces() const { return impl_->reader->forces(); }

std::optional<ForceRecord> Session::release(const Variable &variable, const Owner &by)
{
    auto released = impl_->reader->release(variable.index);
    // Without a force on the variable there is nothing to log, and the empty result tells the
    // caller so.
    if (released)
        impl_->audit_releases({*released}, by);
    return released;
}

std::vector<ForceRecord> Session::release_all(const Owner &by)
{
    auto released = impl_->reader->release_all();
    impl_->audit_releases(released, by);
    return released;
}

std::string Session::run_id() const
{
    std::lock_guard lock(impl_->state_mutex);
    return impl_->run_id;
}

void Session::add_status_source(std::string name, std::function<std::string()> source)
{
    std::lock_guard lock(impl_->sources_mutex);
    // A known name has its source replaced in place, so the order of the entries stays the same.
    // Passing an empty function withdraws it, and stats() then skips the entry.
    for (auto &[known, existing] : impl_->status_sources)
        if (known == name) {
            existing = std::move(source);
            return;
        }
    impl_->status_sources.emplace_back(std::move(name), std::move(source));
}

std::shared_ptr<Subscription> Session::subscribe(std::size_t capacity) { return impl_->subscribers.add(capacity); }
SnapshotPtr Session::latest() const
{
    {
        std::lock_guard lock(impl_->state_mutex);
        if (impl_->state == State::Idle)
            return nullptr; // a stopped program has no current values
    }
    return impl_->reader->latest();
}
// A snapshot taken after reading this is the newest while it stays the
// same: it moves with every publication and every change of state (the
// program stopped in place has no current values).
uint64_t Session::publications() const
{
    return impl_->reader->publications() + impl_->state_changes.load(std::memory_order_acquire);
}

namespace {

// Lease::watch() makes a series for every type but STRING, so a missing series has one of these
// two causes, and the message says which.
std::invalid_argument no_history(const Variable &variable)
{
    return std::invalid_argument(variable.name + " has no history (" +
                                 (variable.kind == ValueKind::String ? "a STRING" : "never watched") + ")");
}

} // namespace

std::vector<HistoryPoint> Session::history(const Variable &variable, uint32_t since_tick) const
{
    // Tested first so that an empty result has one meaning: the variable has a series, but no
    // points in the range asked for.
    if (!impl_->history->find(variable.index))
        throw no_history(variable);
    return impl_->history->since(variable.index, since_tick);
}

void Session::stream_history(const Variable &variable, uint32_t since_tick,
                             const std::function<bool(const HistoryPoint *points, std::size_t count)> &sink) const
{
    if (!impl_->history->stream(variable.index, since_tick, sink))
        throw no_history(variable);
}

void Session::set_history_deadband(const Variable &variable, double deadband)
{
    // A STRING has no series, so the call does nothing for one.
    if (variable.kind != ValueKind::String)
        impl_->history->set_deadband(variable.index, deadband);
}

std::vector<LogEntry> Session::log_since(uint32_t level, uint32_t index, std::size_t max_count) const
{
    if (level >= PLC_LOG_LEVELS)
        throw std::invalid_argument("log level " + std::to_string(level) + " does not exist (0 to 3)");
    std::vector<LogEntry> entries;
    std::vector<char> text(PLC_LOG_MAX_MESSAGE + 1);
    // One reference serves the whole read, so the count and the messages come from the same module
    // even if a restart replaces it midway.
    const std::shared_ptr<Module> module = impl_->module_now();
    const uint32_t count = module->api().GetLogCount(level);
    // The count was read once, so messages that arrive meanwhile are left for the next call. With
    // index 10, a count of 14 and max_count 3, the entries 10, 11 and 12 are returned.
    for (uint32_t i = index; i < count && entries.size() < max_count; ++i)
        entries.push_back(read_log_entry(module->api(), level, i, text));
    return entries;
}

uint32_t Session::log_count(uint32_t level) const
{
    // An unknown level counts as empty here, whereas log_since() refuses it.
    return level < PLC_LOG_LEVELS ? impl_->module_now()->api().GetLogCount(level) : 0;
}

// Collects the figures part by part, each under its own protection, so they may be moments apart
// while the program runs.
StatsSnapshot Session::stats() const
{
    StatsSnapshot s = impl_->stats.snapshot(tick());
    s.retain = impl_->retain.load();
    s.module_path = module_path();
    s.plc_id = plc_id();
    s.change_sets_deferred = impl_->reader->deferred_sets();
    s.change_sets_late = impl_->reader->late_sets();
    s.audit_failures = impl_->audit.failures();
    s.audit_error = impl_->audit.last_error();
    const HistoryBook::Figures history = impl_->history->figures();
    s.history_budget_bytes = history.budget_bytes;
    s.history_used_bytes = history.used_bytes;
    s.history_points = history.points;
    s.history_dropped_points = history.dropped_points;
    decltype(impl_->status_sources) sources;
    {
        std::lock_guard lock(impl_->sources_mutex);
        sources = impl_->status_sources;
    }
    // Called outside the lock: a source may itself ask the session.
    for (const auto &[name, source] : sources) {
        if (!source)
            continue; // withdrawn
        try {
            s.front_ends.emplace_back(name, source());
        } catch (const std::exception &e) {
            // A source that throws is reported under its name with the error text, and the
            // remaining ones are still asked.
            s.front_ends.emplace_back(name, status_text(nlohmann::json{{"error", e.what()}}));
        }
    }
    return s;
}

void Session::set_realtime_description(std::string text) { impl_->stats.set_realtime(std::move(text)); }

} // namespace plc_host
