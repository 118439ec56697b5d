// SPDX-License-Identifier: Apache-2.0
// program_slot.cpp - the program slot's commands: the checks of a new
// build, the swap with its fallback, rollback (program_slot.h).
#include "host/program/program_slot.h"
#include "host/os/utf8_path.h"

#include "host/os/file_digest.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <stdexcept>

namespace plc_host {

namespace fs = std::filesystem;

// Runs the commands on the program in place one at a time and swaps builds so that a failed one
// gives way to the old program. run_command puts each command on a worker thread and turns away a
// second one meanwhile; the *_now methods do the work under command_mutex_, and answer reports the
// outcome. A load or reset passes check_build, gets a store entry and goes through swap_to, which
// a rollback enters with an earlier program. command_mutex_ guards current_, earlier_ and record_;
// info_mutex_ guards the copies that info() shows, so readers do not wait for a command.
std::string_view program_state_name(ProgramState state)
{
    switch (state) {
    case ProgramState::Running: return "running";
    case ProgramState::Stopped: return "stopped";
    case ProgramState::Starting: return "starting";
    case ProgramState::Stopping: return "stopping";
    case ProgramState::Failed: return "failed";
    }
    return "";
}

namespace {

double unix_now()
{
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

SlotAnswer refused(ErrorKind kind, std::string message) { return SlotAnswer{kind, std::move(message)}; }
SlotAnswer succeeded(std::string message) { return SlotAnswer{std::nullopt, std::move(message)}; }

} // namespace

ProgramSlot::ProgramSlot(ProgramEngine &engine, ProgramSlotConfig config, ProgramFiles initial)
    : engine_(engine), config_(std::move(config)), store_(utf8_path(config_.retain_dir), config_.keep)
{
    // Without an installed program of its own in the configuration, the initial one is what reset
    // goes back to. This has to copy initial before it is moved into current_ below.
    if (config_.installed.module.empty())
        config_.installed = initial;
    if (!config_.initial_identity.plc_id)
        config_.initial_identity.plc_id = config_.plc_id;
    current_.files = std::move(initial);
    current_.identity = config_.initial_identity;
    if (config_.resumed)
        record_ = *config_.resumed;
    // The copy in memory describes the program in place and carries no swap fields. swap_to relies
    // on that: writing record_ out again is how it withdraws an announced swap.
    record_.swap_to.reset();
    record_.retain_entry.reset();
    if (record_.entry) {
        current_.entry = record_.entry;
        current_.name = record_.name;
    } else {
        current_.installed = true;
        current_.name = utf8_string(utf8_path(current_.files.module).filename());
        record_.name = current_.name;
    }
    show_current();
    // show_current has just hashed and measured the module on disk, so the record takes those
    // values over what a resumed record said. shown_ is read without its lock because no other
    // thread knows the object yet.
    record_.sha256 = current_.sha256;
    record_.size = shown_.size;
}

std::vector<std::string> ProgramSlot::tidy_store()
{
    std::lock_guard lock(command_mutex_);
    std::vector<std::string> removed = store_.clean_leftovers();
    std::vector<unsigned> spare;
    // The entry in place is handed to prune as one to spare, since its files are needed for the
    // next start.
    if (current_.entry)
        spare.push_back(*current_.entry);
    store_.prune(spare);
    return removed;
}

void ProgramSlot::note_entry(unsigned entry, const std::string &name, const std::string &owner)
{
    EntryAbout about;
    about.name = name;
    about.owner = owner;
    about.time = unix_now();
    const ProgramFiles files = store_.files(entry);
    std::error_code ec;
    about.size = fs::file_size(files.module, ec);
    try {
        about.sha256 = sha256_of_file(files.module);
        store_.write_about(entry, about);
    } catch (const std::exception &) {
        // Only the listing misses it: the entry itself is whole.
    }
}

// Works in two modes. With swap_to it writes record_ plus the two swap fields and ignores how and
// owner; record_ itself stays as it was, ready to be written back if the swap fails. Without it,
// the record is built anew from current_.
void ProgramSlot::write_record(const std::string &how, const std::string &owner, std::optional<unsigned> swap_to)
{
    ProgramRecord record;
    if (swap_to) {
        // The journal's intent: the program in place as recorded, and where
        // its retain files were kept.
        record = record_;
        record.swap_to = swap_to;
        record.retain_entry = current_.entry;
    } else {
        // The installed program is recorded without an entry even when adopt_current or a reset
        // has given it one in the store, so the record goes on naming the module given to the host
        // and not the stored copy.
        if (!current_.installed)
            record.entry = current_.entry;
        record.name = current_.name;
        record.sha256 = current_.sha256;
        {
            std::lock_guard lock(info_mutex_);
            record.size = shown_.size;
        }
        record.time = unix_now();
        record.owner = owner;
        record.how = how;
    }
    write_program_record(utf8_path(config_.retain_dir), record);
    // Reached when the write did not throw, so record_ matches the last completed change that is
    // on disk. An announced swap is not taken over, as it is not yet the program in place.
    if (!swap_to)
        record_ = record;
}

// The program already runs when this is called, so a failed write does not turn the command into a
// refusal: the returned text is appended to the success message. An empty string means the record
// is written.
std::string ProgramSlot::record_change(const std::string &how, const std::string &owner)
{
    mark_waiting("writing the record of the program in place");
    // Clears the waiting text on the normal and the throwing path alike; left set, it would make
    // run_command answer early for work that is no longer waiting.
    struct Done {
        ProgramSlot &slot;
        ~Done() { slot.mark_waiting(""); }
    } done{*this};
    try {
        write_record(how, owner);
        crash_point("record-written");
        return "";
    } catch (const std::exception &e) {
        return std::string("; its record could not be written (") + e.what() +
               "): a restart of plc-host may run the program before";
    }
}

// started_at_ is set on Running, kept through Stopping and zeroed in the other states. An empty
// error leaves last_error_ alone except on Running, which clears it, so going to Starting still
// shows why the previous attempt failed.
void ProgramSlot::set_state(ProgramState state, std::string error)
{
    std::lock_guard lock(info_mutex_);
    state_ = state;
    if (state == ProgramState::Running)
        started_at_ = unix_now();
    else if (state != ProgramState::Stopping)
        started_at_ = 0;
    if (!error.empty() || state == ProgramState::Running)
        last_error_ = std::move(error);
}

void ProgramSlot::started()
{
    {
        std::lock_guard lock(command_mutex_);
        engine_running_ = true;
    }
    set_state(ProgramState::Running);
    tell(ProgramEvent::Started);
}

// The slot keeps just a weak reference; the returned handle is what keeps the listener alive, and
// dropping it ends the subscription. Entries whose handle is gone are swept out at the next call
// here.
ProgramListening ProgramSlot::listen(ProgramListener listener)
{
    auto held = std::make_shared<const ProgramListener>(std::move(listener));
    std::lock_guard lock(listeners_mutex_);
    listeners_.erase(std::remove_if(listeners_.begin(), listeners_.end(), [](const auto &l) { return l.expired(); }),
                     listeners_.end());
    listeners_.push_back(held);
    return held;
}

void ProgramSlot::tell(ProgramEvent::Kind kind)
{
    const ProgramEvent event{kind, engine_.run_id()};
    // The listeners are locked into strong references first and called after listeners_mutex_ is
    // released. A listener may therefore call listen itself, and one whose handle is dropped
    // meanwhile lives until its call returns. During commands they run on the worker with
    // command_mutex_ held, so they should not call back into methods that take it.
    std::vector<std::shared_ptr<const ProgramListener>> listeners;
    {
        std::lock_guard lock(listeners_mutex_);
        for (const auto &weak : listeners_)
            if (auto listener = weak.lock())
                listeners.push_back(std::move(listener));
    }
    for (const auto &listener : listeners)
        (*listener)(event);
}

// The checks run in the order added, in check_build, and just for builds that have a variable
// list; the first one that objects refuses the build.
void ProgramSlot::add_swap_check(SwapCheck check)
{
    std::lock_guard lock(command_mutex_);
    swap_checks_.push_back(std::move(check));
}

// The path also matters for later loads: a build that brings no map gets a copy of this one.
// show_current is needed for info() to see the change.
void ProgramSlot::set_current_map(const std::string &path)
{
    std::lock_guard lock(command_mutex_);
    current_.files.modbus_map = path;
    show_current();
}

ProgramState ProgramSlot::state() const
{
    std::lock_guard lock(info_mutex_);
    return state_;
}

ProgramInfo ProgramSlot::info() const
{
    // The two locks are taken one after the other and not nested, so the state and the waiting
    // text may stem from slightly different moments.
    ProgramInfo info;
    {
        std::lock_guard lock(info_mutex_);
        info.state = state_;
        info.files = shown_.files;
        info.entry = shown_.entry;
        info.sha256 = shown_.sha256;
        info.size = shown_.size;
        info.file_time = shown_.file_time;
        info.started_at = started_at_;
        info.last_error = last_error_;
        info.can_roll_back = shown_.can_roll_back;
        info.store = shown_.store;
        info.plc_id = shown_plc_id_;
    }
    {
        std::lock_guard lock(jobs_mutex_);
        info.waiting = waiting_;
    }
    info.run_id = engine_.run_id(); // the last run's while stopped
    if (info.state == ProgramState::Running)
        info.retain = engine_.retain_text();
    return info;
}

// What info() shows of the program in place, taken when it changes.
void ProgramSlot::show_current()
{
    // The slow work, listing the store and hashing the module, goes into a local value before
    // info_mutex_ is taken, so info() is held up just for the final move. Callers hold
    // command_mutex_, except the constructor.
    Shown shown;
    shown.files = current_.files;
    shown.entry = current_.entry;
    shown.can_roll_back = !earlier_.empty();
    for (unsigned entry : store_.entries()) {
        StoreEntryInfo listed;
        listed.entry = entry;
        if (std::optional<EntryAbout> about = store_.about(entry))
            listed.about = std::move(*about);
        // Just the newest of the earlier programs is a rollback target. With entries 3 and 5
        // earlier and 7 in place, 7 reads "in place", 5 is the one a rollback goes back to and 3
        // is "kept".
        listed.outcome = current_.entry == entry                               ? "in place"
                         : !earlier_.empty() && earlier_.back().entry == entry ? "rollback goes back to it"
                                                                              : "kept";
        shown.store.push_back(std::move(listed));
    }
    std::error_code ec;
    shown.size = fs::file_size(utf8_path(current_.files.module), ec);
    const auto time = fs::last_write_time(utf8_path(current_.files.module), ec);
    if (!ec)
        shown.file_time = std::chrono::duration<double>(
                              std::chrono::file_clock::to_sys(time).time_since_epoch())
                              .count();
    try {
        shown.sha256 = sha256_of_file(current_.files.module);
    } catch (const std::exception &) {
        shown.sha256.clear();
    }
    // This digest travels with the program into earlier_, where rollback_now compares it with the
    // stored file. It is empty when the module could not be read.
    current_.sha256 = shown.sha256;
    std::lock_guard lock(info_mutex_);
    shown_plc_id_ = current_.identity.plc_id;
    shown_ = std::move(shown);
}

// The audit callback, when set, gets successes and refusals alike. Busy and Conflict leave
// last_error_ untouched, since they say that the command came at the wrong time and nothing about
// the program; other refusals replace it and a success clears it.
SlotAnswer ProgramSlot::answer(const std::string &owner, const std::string &command, SlotAnswer result)
{
    if (config_.audit)
        config_.audit(owner, command, (result.ok() ? "" : "refused: ") + result.message);
    if (result.ok()) {
        std::lock_guard lock(info_mutex_);
        last_error_.clear();
    } else if (result.kind != ErrorKind::Busy && result.kind != ErrorKind::Conflict) {
        std::lock_guard lock(info_mutex_);
        last_error_ = result.message;
    }
    return result;
}

// Starts the program; why it did not start or did not cycle in time (it is
// then stopped again), nothing once it runs.
std::optional<std::string> ProgramSlot::start_program(const Program &program, bool cold)
{
    set_state(ProgramState::Starting);
    try {
        // The identity goes in before each start, because the engine may last have been given that
        // of another program, as when the old one comes back after a failed swap.
        engine_.use_identity(program.identity);
        engine_.start(program.files, cold);
    } catch (const std::exception &e) {
        return e.what();
    }
    // Set after start has returned: when it throws, no Started event goes out and the next
    // stop_program tells no Stopped one.
    engine_running_ = true;
    tell(ProgramEvent::Started);
    if (engine_.wait_first_cycle(config_.first_cycle_limit))
        return std::nullopt;
    std::string why = "it did not run a cycle within " +
                      std::to_string(std::chrono::duration<double>(config_.first_cycle_limit).count()).substr(0, 3) +
                      " s";
    // Stopping the stalled program may itself leave a final save pending. save_pending_ then tells
    // swap_to that the old retain files must not be put back yet.
    if (const std::optional<std::string> unsaved = stop_program())
        why += "; " + *unsaved;
    return why;
}

// The ordered stop; how its final save failed, nothing once it landed.
std::optional<std::string> ProgramSlot::stop_program()
{
    // The text set here is what lets run_command answer its caller early when the storage hangs.
    mark_waiting("waiting for the final retain save");
    const StopResult result = engine_.stop();
    mark_waiting("");
    // swap_to calls this even when nothing runs; the flag keeps Stopped events paired with an
    // earlier Started.
    if (engine_running_) {
        engine_running_ = false;
        tell(ProgramEvent::Stopped);
    }
    if (result.kind == StopResult::Saved)
        return std::nullopt;
    // Once set, the flag survives later stops; it is refused_while_save_pending that clears it,
    // after asking the engine.
    save_pending_ = save_pending_ || result.kind == StopResult::SavePending;
    return result.why;
}

// The old program again after a swap that did not happen: why it did not
// start, nothing when it runs (or was not running before).
std::optional<std::string> ProgramSlot::put_back(bool was_running)
{
    // Never cold, so the old program goes on from its retain files. current_ is still the old
    // program here because swap_to replaces it just after the new one has started.
    return was_running ? start_program(current_, false) : std::nullopt;
}

// After a stop whose final save did not land, the retain files may still
// change under any program started: nothing starts until it has landed (or
// failed), which the module's log says.
std::optional<SlotAnswer> ProgramSlot::refused_while_save_pending()
{
    // The engine is asked when the next start, restart, load or rollback comes in; nothing clears
    // the flag in the background.
    if (save_pending_ && engine_.pending_save_settled())
        save_pending_ = false;
    if (!save_pending_)
        return std::nullopt;
    return refused(ErrorKind::Conflict, "the final retain save of the last stop has not landed (the storage does not answer); "
                        "nothing starts until it has");
}

ProgramSlot::~ProgramSlot()
{
    // Waits for a command still under way, including its storage waits, because the worker uses
    // this object and destroying a joinable std::thread ends the process.
    if (worker_.joinable())
        worker_.join();
}

// An empty text means the command is not waiting. Each call restarts the clock, so kAnswerWithin
// counts for one wait and not for the whole command, and wakes the asking thread to work out its
// timeout anew.
void ProgramSlot::mark_waiting(const std::string &what)
{
    std::lock_guard lock(jobs_mutex_);
    waiting_ = what;
    waiting_since_ = std::chrono::steady_clock::now();
    job_changed_.notify_all();
}

// The command runs on the slot's worker thread; the asking thread waits
// for its answer, but not for the storage: once the command has waited
// kAnswerWithin on a final save (or a store write), the asker gets the
// state it is in, and the outcome follows in the audit trail and info().
SlotAnswer ProgramSlot::run_command(const std::string &owner, const std::string &command,
                                    std::function<SlotAnswer()> body, std::function<void()> on_busy)
{
    std::unique_lock lock(jobs_mutex_);
    if (busy_) {
        const std::string why = waiting_.empty() ? "another program command is under way"
                                                 : "another program command is under way (" + waiting_ + ")";
        // The waiting text has been copied by now, so the lock can go before on_busy and the audit
        // callback run. on_busy lets a load discard the upload that its body will not get to
        // handle.
        lock.unlock();
        if (on_busy)
            on_busy();
        return answer(owner, command, refused(ErrorKind::Busy, why));
    }
    // Joining with jobs_mutex_ held cannot deadlock: busy_ was seen false under this lock, and the
    // worker clears it in its last locked section, so it needs the lock no more.
    if (worker_.joinable())
        worker_.join(); // the last command has ended: its thread only returns
    busy_ = true;
    waiting_.clear();
    // Shared because the asker may return early while the worker still has to store its answer; a
    // local would be gone by then. For the same reason the command bodies capture their arguments
    // by value.
    auto result = std::make_shared<std::optional<SlotAnswer>>();
    worker_ = std::thread([this, owner, command, body = std::move(body), result] {
        // The audit entry and last_error_ are done before busy_ is cleared, so the next command
        // cannot get its own outcome in ahead of this one.
        SlotAnswer done = answer(owner, command, body());
        std::lock_guard done_lock(jobs_mutex_);
        *result = std::move(done);
        busy_ = false;
        waiting_.clear();
        job_changed_.notify_all();
    });
    for (;;) {
        // Looked at before the time limit, so a command that has finished gives its real answer
        // even when the wait was long.
        if (*result)
            return **result;
        // state() takes info_mutex_ while jobs_mutex_ is held here, so code holding info_mutex_
        // must not go on to take jobs_mutex_.
        if (!waiting_.empty() && std::chrono::steady_clock::now() - waiting_since_ >= kAnswerWithin)
            return SlotAnswer{std::nullopt,
                              "program " + command + " under way: " + std::string(program_state_name(state())) + ", " +
                                  waiting_ + " (the outcome follows in GET /api/program and the audit trail)",
                              true};
        // Without a marked wait there is no time limit: the asker sleeps until the command ends or
        // marks one. With one it sleeps to a fixed point in time, so spurious wakeups do not
        // lengthen it.
        if (waiting_.empty())
            job_changed_.wait(lock);
        else
            job_changed_.wait_until(lock, waiting_since_ + kAnswerWithin);
    }
}

SlotAnswer ProgramSlot::stop(const std::string &owner)
{
    return run_command(owner, "stop", [this] { return stop_now(); });
}

SlotAnswer ProgramSlot::start(bool cold, const std::string &owner)
{
    return run_command(owner, cold ? "start cold" : "start", [=, this] { return start_now(cold, owner); });
}

SlotAnswer ProgramSlot::restart(bool cold, const std::string &owner)
{
    return run_command(owner, cold ? "restart cold" : "restart", [=, this] { return restart_now(cold, owner); });
}

SlotAnswer ProgramSlot::rollback(const std::string &owner)
{
    return run_command(owner, "rollback", [=, this] { return rollback_now(owner); });
}

SlotAnswer ProgramSlot::stop_now()
{
    std::lock_guard busy(command_mutex_);
    if (state() != ProgramState::Running)
        return (refused(ErrorKind::Conflict, "the program is not running"));
    set_state(ProgramState::Stopping);
    const std::optional<std::string> unsaved = stop_program();
    // The program counts as stopped even when its final save failed; the failure shows as the
    // error and the refusal. No record is written, so a restart of the host runs this program
    // again.
    set_state(ProgramState::Stopped, unsaved.value_or(""));
    if (unsaved)
        return (refused(ErrorKind::Internal, "program stopped, but " + *unsaved));
    return (succeeded("program stopped"));
}

SlotAnswer ProgramSlot::start_now(bool cold, const std::string &owner)
{
    std::lock_guard busy(command_mutex_);
    const std::string command = cold ? "start cold" : "start";
    // A failed program may be started again as well as a stopped one, since just Running is
    // refused.
    if (state() == ProgramState::Running)
        return (refused(ErrorKind::Conflict, "the program is already running"));
    if (auto pending = refused_while_save_pending())
        return (*pending);
    if (const std::optional<std::string> why = start_program(current_, cold)) {
        set_state(ProgramState::Failed, "the program did not start: " + *why);
        return (refused(ErrorKind::Internal, "the program did not start: " + *why));
    }
    set_state(ProgramState::Running);
    // The record is written after the start succeeded, so a start that failed leaves the previous
    // record in place.
    return (succeeded(std::string("program started") + (cold ? " cold" : "") +
                                            record_change(cold ? "started cold" : "started", owner)));
}

SlotAnswer ProgramSlot::restart_now(bool cold, const std::string &owner)
{
    std::lock_guard busy(command_mutex_);
    const std::string command = cold ? "restart cold" : "restart";
    if (auto pending = refused_while_save_pending())
        return (*pending);
    std::optional<std::string> unsaved;
    // A program that is not running skips the stop, so restart also works as a plain start.
    if (state() == ProgramState::Running) {
        set_state(ProgramState::Stopping);
        unsaved = stop_program();
        // Just a pending save ends the restart here, because it may still change the retain files
        // under the new run. A save that failed for good is reported in save_note and the program
        // starts anyway.
        if (unsaved && save_pending_) {
            set_state(ProgramState::Stopped, *unsaved);
            return refused(ErrorKind::Internal, "program stopped, but " + *unsaved + "; start it once it has landed");
        }
    }
    const std::string save_note = unsaved && !unsaved->empty() ? " (" + *unsaved + ")" : "";
    if (const std::optional<std::string> why = start_program(current_, cold)) {
        set_state(ProgramState::Failed, "the program did not start: " + *why);
        return (refused(ErrorKind::Internal, "the program did not start: " + *why + save_note));
    }
    set_state(ProgramState::Running);
    return (succeeded(std::string("program restarted") + (cold ? " cold" : "") + save_note +
                                            record_change(cold ? "restarted cold" : "restarted", owner)));
}

// The checks of a build before anything stops; the refusal, or nothing
// with keeps_retain saying whether the current retain files fit it.
std::optional<SlotAnswer> ProgramSlot::check_build(Program &candidate, bool cold, bool &keeps_retain)
{
    if (!config_.check)
        return refused(ErrorKind::Internal, "this host cannot check modules");
    // The report of the program in place is made at the first load and kept, whereas each
    // candidate is checked afresh.
    if (!current_.report)
        current_.report = config_.check(current_.files.module);
    candidate.report = config_.check(candidate.files.module);
    const ModuleReport &report = *candidate.report;
    if (!report.error.empty())
        return refused(ErrorKind::BadInput, report.error);
    // The derived identity changes with the retained layout, so files of another layout do not
    // pass as this build's own; the configured identifier stays the same for all builds.
    candidate.identity = config_.derive_identity ? RetainIdentity{layout_identifier(report), report.retain_size}
                                                 : RetainIdentity{config_.plc_id, std::nullopt};
    if (!candidate.files.variables.empty()) {
        std::optional<VariableList> variables;
        try {
            variables = VariableList::load(candidate.files.variables);
        } catch (const std::exception &e) {
            return refused(ErrorKind::BadInput, std::string("the variable list is unusable: ") + e.what());
        }
        if (const std::optional<std::string> misfit = variables_misfit(report, *variables))
            return refused(ErrorKind::BadInput, "the module does not match its variable list: " + *misfit);
        for (const SwapCheck &check : swap_checks_)
            if (const std::optional<std::string> misfit = check(candidate.files, *variables))
                return refused(ErrorKind::BadInput, *misfit);
    }
    // The retained values carry over when the new build retains the same
    // cells (as many bytes, same places and types) as the program in place:
    // decided by the two builds, not by whether a file exists yet (the old
    // program's final save writes one either way). A retain file present
    // must also be one the new build's own check accepts and hold as many
    // retained bytes as it retains.
    const ModuleReport *now = current_.report && current_.report->error.empty() ? &*current_.report : nullptr;
    // A program in place that could not be checked counts as having the same layout, which leaves
    // the decision to the retain file. Otherwise size and cells must both match: 24 bytes with
    // cells at 3 and 7 differs from 24 bytes with cells at 3 and 8.
    bool same_layout = !now || (now->retain_size == report.retain_size && now->retained == report.retained);
    // An empty name means the build's check accepted no file, and then the layouts alone decide.
    if (!report.retain_file.empty())
        same_layout = same_layout && report.retain_file_values == report.retain_size;
    // Cold gets a differing layout through, but keeps_retain stays false so that the answer
    // announces initial values.
    keeps_retain = same_layout && !cold;
    if (!same_layout && !cold)
        return refused(ErrorKind::Conflict, "retained layout differs: the new build starts from its initial values "
                            "(load it with cold to accept that)");
    return std::nullopt;
}

// The program in place gets a store entry of its own (a copy of its files)
// so that a rollback finds it there whatever happens to the original.
void ProgramSlot::adopt_current()
{
    if (current_.entry)
        return;
    const fs::path incoming = store_.new_incoming();
    try {
        ProgramStore::copy_file(incoming, ProgramStore::module_file_name(), utf8_path(current_.files.module));
        if (!current_.files.variables.empty())
            ProgramStore::copy_file(incoming, ProgramStore::kVariablesName, utf8_path(current_.files.variables));
        if (!current_.files.modbus_map.empty())
            ProgramStore::copy_file(incoming, ProgramStore::kMapName, utf8_path(current_.files.modbus_map));
        current_.entry = store_.commit(incoming);
        // Later starts of this program, a put-back after a failed swap included, use the stored
        // copy from here on.
        current_.files = store_.files(*current_.entry);
        note_entry(*current_.entry, current_.name, current_.installed ? "installed" : "");
    } catch (...) {
        // The half-filled folder is removed and the error passed on; load_now turns it into a
        // storage refusal while the program in place still runs.
        ProgramStore::discard(incoming);
        throw;
    }
}

// The ordered swap, as a journal: the program in place stops and its
// retain files are kept in its entry; the record then names the swap under
// way (a start that finds it puts those files back and runs the old
// program); next starts (with its own retain files put back first when
// restore_next); once it runs the record names it. On failure the old
// program and its retain files come back.
SlotAnswer ProgramSlot::swap_to(Program &next, bool cold, bool restore_next, const std::string &done,
                                const std::string &how, const std::string &owner)
{
    // Both programs need a store entry by now, as their retain files are kept under its number.
    // was_running decides just what failure goes back to: on success the new program runs even if
    // the old one was stopped.
    const bool was_running = state() == ProgramState::Running;
    set_state(ProgramState::Stopping);
    if (const std::optional<std::string> unsaved = stop_program()) {
        const std::string &stop_why = *unsaved;
        // The retain files are not the old program's last state: nothing
        // may start from them, nor be kept as its state.
        if (save_pending_) {
            set_state(ProgramState::Failed, "the old program's " + stop_why + "; nothing was started");
            return refused(ErrorKind::Internal, "the old program's " + stop_why + "; the new build was not started and nothing runs");
        }
        const std::optional<std::string> not_back = put_back(was_running);
        set_state(not_back ? ProgramState::Failed : was_running ? ProgramState::Running : ProgramState::Stopped,
                  not_back.value_or(""));
        return refused(ErrorKind::Internal, "the old program's " + stop_why + "; the new build was not started" +
                                (!not_back ? (was_running ? "; the old program runs again" : "") : "; the old program did not start: " + *not_back));
    }
    try {
        mark_waiting("keeping the retain files in the program store");
        // The order matters. The old files are kept before the record points to them, and the
        // record is written before next's files overwrite the live ones. A power cut at any point
        // then leaves either an untouched old state or a record that says where to find it.
        store_.save_retain(*current_.entry);
        crash_point("retain-kept");
        write_record("", "", next.entry);
        crash_point("intent-written");
        if (restore_next) {
            store_.restore_retain(*next.entry);
            crash_point("retain-restored");
        }
        mark_waiting("");
    } catch (const std::exception &e) {
        mark_waiting("");
        std::optional<std::string> not_back;
        try {
            // Whatever of next's files came over goes back to the old ones.
            if (restore_next)
                store_.restore_retain(*current_.entry);
            // Written after the files are back, so an interruption in between still leaves the
            // swap fields on disk and the next start repeats the restore.
            write_program_record(utf8_path(config_.retain_dir), record_);
            not_back = put_back(was_running);
        } catch (const std::exception &again) {
            not_back = again.what();
        }
        set_state(not_back ? ProgramState::Failed : was_running ? ProgramState::Running : ProgramState::Stopped,
                  not_back.value_or(""));
        return refused(ErrorKind::Storage, std::string("the retain files could not be kept: ") + e.what() +
                                (!not_back ? "; the old program is left as it was" : "; the old program did not start: " + *not_back));
    }
    const std::optional<std::string> why = start_program(next, cold);
    if (!why) {
        crash_point("new-started");
        // Moved aside before current_ is overwritten. earlier_ thus works as a stack with the
        // rollback target on top.
        earlier_.push_back(std::move(current_));
        current_ = std::move(next);
        set_state(ProgramState::Running);
        // Has to come before record_change, because the record takes the digest and size that this
        // call works out. Writing that record, which has no swap fields, is what completes the
        // swap.
        show_current();
        const std::string unrecorded = record_change(how, owner);
        tell(ProgramEvent::NewBuild);
        return succeeded(done + unrecorded);
    }
    const std::string failed = "the new program failed to start: " + *why;
    // The new program's late save could overwrite files put back now, so the old ones stay in
    // their entry. The record on disk still names the unfinished swap, which lets a restart of the
    // host restore them.
    if (save_pending_) {
        set_state(ProgramState::Failed, failed + "; nothing was started");
        return refused(ErrorKind::Internal, failed + "; its final save is pending, so the old program was not put back");
    }
    std::optional<std::string> not_back;
    try {
        // The failed build may have written retain files of its own while starting, so the old
        // ones go back whether or not this was a rollback.
        store_.restore_retain(*current_.entry);
        write_program_record(utf8_path(config_.retain_dir), record_);
        not_back = put_back(was_running);
    } catch (const std::exception &e) {
        not_back = e.what();
    }
    if (not_back) {
        set_state(ProgramState::Failed, failed + "; the old program did not start again either: " + *not_back);
        return refused(ErrorKind::Internal, failed + "; the old program did not start again either: " + *not_back);
    }
    set_state(was_running ? ProgramState::Running : ProgramState::Stopped);
    show_current();
    return refused(ErrorKind::BadInput, failed + "; the old program and its retain files are back in place" +
                            (was_running ? " and running" : ""));
}

namespace {

// A text with every mention of the store's own path of a file replaced by
// the name the operator knows it by.
std::string with_given_name(std::string text, const std::string &path, const std::string &name)
{
    // An empty path would match at every position and the loop would not end; an empty name would
    // leave a hole in the message.
    if (path.empty() || name.empty())
        return text;
    // The search goes on behind the inserted name, so a name that contains the path is not
    // replaced again. With path "/s/m.so" and name "pump.so", "/s/m.so: bad" becomes "pump.so:
    // bad".
    for (std::size_t at = text.find(path); at != std::string::npos; at = text.find(path, at + name.size()))
        text.replace(at, path.size(), name);
    return text;
}

} // namespace

SlotAnswer ProgramSlot::load(const fs::path &incoming, bool cold, const std::string &owner, const std::string &name)
{
    return load_as(incoming, cold, owner, name, false);
}

SlotAnswer ProgramSlot::load_as(const fs::path &incoming, bool cold, const std::string &owner,
                                const std::string &given_name, bool installed)
{
    const std::string command = std::string(installed ? "reset" : "load") + (cold ? " cold" : "");
    // From here the command owns the incoming folder: load_now commits or discards it, and the
    // second callback discards it when another command is busy.
    return run_command(
        owner, command,
        [=, this] {
            // The audit line and the answer name the file as the operator
            // knows it and its digest.
            std::string digest;
            // Hashed before load_now, which takes the folder over or discards it. Without a
            // readable module the digest is left out and load_now gives the reason.
            try {
                digest = " (sha256 " + sha256_of_file((incoming / ProgramStore::module_file_name()).string()) + ")";
            } catch (const std::exception &) {
            }
            const std::string name = given_name.empty() ? ProgramStore::module_file_name() : shown_file_name(given_name);
            SlotAnswer result = load_now(incoming, cold, owner, given_name, installed);
            // Done inside the body so that the audit entry written by run_command carries the name
            // and digest too.
            result.message = name + digest + ": " + result.message;
            return result;
        },
        [incoming] { ProgramStore::discard(incoming); });
}

SlotAnswer ProgramSlot::load_now(const fs::path &incoming, bool cold, const std::string &owner,
                                 const std::string &given_name, bool installed)
{
    const std::string command = std::string(installed ? "reset" : "load") + (cold ? " cold" : "");
    const std::string name = given_name.empty() ? ProgramStore::module_file_name() : shown_file_name(given_name);
    std::lock_guard busy(command_mutex_);
    if (auto pending = refused_while_save_pending()) {
        ProgramStore::discard(incoming);
        return (*pending);
    }
    std::error_code ec;
    if (!fs::is_regular_file(incoming / ProgramStore::module_file_name(), ec)) {
        ProgramStore::discard(incoming);
        return (refused(ErrorKind::BadInput, "no module was given"));
    }
    Program candidate;
    candidate.name = name;
    candidate.installed = installed;
    // Filled in before check_build, so the checks see the full set of files that would run. A
    // borrowed variable list must still match the new module, otherwise the build is refused.
    try {
        // A build without a list (or map) of its own takes the one of the
        // program in place.
        if (!fs::exists(incoming / ProgramStore::kVariablesName, ec) && !current_.files.variables.empty())
            ProgramStore::copy_file(incoming, ProgramStore::kVariablesName, utf8_path(current_.files.variables));
        if (!fs::exists(incoming / ProgramStore::kMapName, ec) && !current_.files.modbus_map.empty())
            ProgramStore::copy_file(incoming, ProgramStore::kMapName, utf8_path(current_.files.modbus_map));
    } catch (const std::exception &e) {
        ProgramStore::discard(incoming);
        return (refused(ErrorKind::Storage, e.what()));
    }
    // These paths hold until the commit; afterwards they are replaced by those of the store entry.
    candidate.files.module = (incoming / ProgramStore::module_file_name()).string();
    if (fs::exists(incoming / ProgramStore::kVariablesName, ec))
        candidate.files.variables = (incoming / ProgramStore::kVariablesName).string();
    if (fs::exists(incoming / ProgramStore::kMapName, ec))
        candidate.files.modbus_map = (incoming / ProgramStore::kMapName).string();

    bool keeps_retain = false;
    // Nothing has been stopped so far, so a refusal leaves the running program undisturbed.
    if (auto refusal = check_build(candidate, cold, keeps_retain)) {
        ProgramStore::discard(incoming);
        // The module path is replaced first because it begins with the folder's path; the other
        // way round, the message would read "the upload" followed by the stored file name.
        refusal->message = with_given_name(with_given_name(refusal->message, candidate.files.module, name),
                                           incoming.string(), "the upload");
        return (*refusal);
    }
    try {
        // Gives the old program the entry in which swap_to keeps its retain files. If the commit
        // after it fails, that entry stays and the old program simply goes on with it.
        adopt_current();
        candidate.entry = store_.commit(incoming);
        crash_point("entry-committed");
        note_entry(*candidate.entry, name, owner);
    } catch (const std::exception &e) {
        ProgramStore::discard(incoming);
        return (refused(ErrorKind::Storage, with_given_name(e.what(), incoming.string(), name)));
    }
    candidate.files = store_.files(*candidate.entry);
    const unsigned entry = *candidate.entry;
    const std::string retain_note =
        keeps_retain ? "retained values kept" : "cold start, the new build starts from its initial values";
    const std::string how = std::string(installed ? "reset" : "loaded") + (cold ? " cold" : "");
    // No retain files are restored for a new build, as its fresh entry holds none; a warm start
    // goes on from those the old program just saved.
    SlotAnswer result = swap_to(candidate, cold, false,
                                (installed ? "back to the installed program " + name + ", " : "") + "program " +
                                    std::to_string(entry) + " in place and running (" + retain_note + ")",
                                how, owner);
    if (!result.ok() && current_.entry != entry) {
        // A build that did not take the slot leaves no entry behind.
        store_.remove_entry(entry);
    } else if (result.ok()) {
        // Spares the new program and the one a rollback would go back to; without the second, a
        // successful load could remove its own way back.
        std::vector<unsigned> spare;
        if (current_.entry)
            spare.push_back(*current_.entry);
        if (!earlier_.empty() && earlier_.back().entry)
            spare.push_back(*earlier_.back().entry);
        store_.prune(spare);
    }
    // Entries gone from disk can no longer be gone back to.
    const auto kept = store_.entries();
    std::erase_if(earlier_, [&](const Program &p) {
        return !p.entry || std::find(kept.begin(), kept.end(), *p.entry) == kept.end();
    });
    // Taken again because removing or pruning entries has changed the store listing and perhaps
    // whether a rollback is possible.
    show_current();
    return (result);
}

SlotAnswer ProgramSlot::load_files(const ProgramFiles &given, bool cold, const std::string &owner)
{
    fs::path incoming;
    // The copying runs on the asking thread before any command begins, so a failure here goes
    // through answer directly to reach the audit trail. An empty incoming means the folder itself
    // could not be made.
    try {
        incoming = store_.new_incoming();
        ProgramStore::copy_file(incoming, ProgramStore::module_file_name(), utf8_path(given.module));
        if (!given.variables.empty())
            ProgramStore::copy_file(incoming, ProgramStore::kVariablesName, utf8_path(given.variables));
        if (!given.modbus_map.empty())
            ProgramStore::copy_file(incoming, ProgramStore::kMapName, utf8_path(given.modbus_map));
    } catch (const std::exception &e) {
        if (!incoming.empty())
            ProgramStore::discard(incoming);
        return answer(owner, cold ? "load cold" : "load", refused(ErrorKind::BadInput, e.what()));
    }
    return load_as(incoming, cold, owner, utf8_string(utf8_path(given.module).filename()), false);
}

SlotAnswer ProgramSlot::reset(bool cold, const std::string &owner)
{
    const std::string command = cold ? "reset cold" : "reset";
    // The installed program comes back as a new build: copied into the store, checked and swapped
    // in like a load. The final argument true marks it as installed, which keeps its entry out of
    // the record.
    const ProgramFiles &given = config_.installed;
    fs::path incoming;
    try {
        incoming = store_.new_incoming();
        ProgramStore::copy_file(incoming, ProgramStore::module_file_name(), given.module);
        if (!given.variables.empty())
            ProgramStore::copy_file(incoming, ProgramStore::kVariablesName, given.variables);
        if (!given.modbus_map.empty())
            ProgramStore::copy_file(incoming, ProgramStore::kMapName, given.modbus_map);
    } catch (const std::exception &e) {
        if (!incoming.empty())
            ProgramStore::discard(incoming);
        return answer(owner, command, refused(ErrorKind::Storage, std::string("the installed program: ") + e.what()));
    }
    return load_as(incoming, cold, owner, utf8_string(utf8_path(given.module).filename()), true);
}

SlotAnswer ProgramSlot::rollback_now(const std::string &owner)
{
    std::lock_guard busy(command_mutex_);
    if (earlier_.empty())
        return (refused(ErrorKind::Conflict, "there is no earlier program to go back to"));
    if (auto pending = refused_while_save_pending())
        return (*pending);
    // The checks work on the program while it is still in earlier_, so a refusal leaves the
    // rollback target where it was.
    Program &previous_ref = earlier_.back();
    // The stored module is checked again: a file changed on disk since it
    // ran is refused, as is one that no longer loads.
    std::string digest;
    try {
        digest = sha256_of_file(previous_ref.files.module);
    } catch (const std::exception &e) {
        return (refused(ErrorKind::BadInput, "the stored program " + previous_ref.name +
                                                                          " cannot be read: " + e.what()));
    }
    if (digest != previous_ref.sha256)
        return (refused(ErrorKind::BadInput, "the stored program " + previous_ref.name +
                                                                          " has changed on disk since it ran (SHA-256 differs)"));
    if (config_.check) {
        const ModuleReport report = config_.check(previous_ref.files.module);
        if (!report.error.empty())
            return (refused(ErrorKind::BadInput, "the stored program " + previous_ref.name + ": " +
                                                                              with_given_name(report.error, previous_ref.files.module, previous_ref.name)));
        // Kept so that the next load can compare layouts without checking this module again once
        // it is in place.
        previous_ref.report = report;
    }
    // Taken off the stack before the swap, since swap_to appends to earlier_ and a reference into
    // it might not survive that.
    Program previous = std::move(earlier_.back());
    earlier_.pop_back();
    const unsigned entry = *previous.entry;
    const std::string named = previous.name + " (sha256 " + previous.sha256 + ")";
    // Warm, with the program's own retain files restored, so no comparison with the layout of the
    // program in place is needed.
    SlotAnswer result = swap_to(previous, false, true,
                                "back to program " + std::to_string(entry) + " " + named + " with its retain files, running",
                                "rolled back", owner);
    // Traced with A earlier and B in place: the stack is emptied above, swap_to pushes B on
    // success and this pop removes it, so a second rollback does not return to B. After a failure
    // previous is still whole and A goes back on top.
    if (result.ok())
        earlier_.pop_back(); // the program rolled back from is not gone back to
    else
        earlier_.push_back(std::move(previous));
    show_current();
    return (result);
}

} // namespace plc_host
