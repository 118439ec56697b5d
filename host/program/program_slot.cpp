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

// Descriptors against the variable list: as many, of the same types, in
// index order. "" when they match.
std::optional<std::string> descriptors_misfit(const ModuleReport &report, const VariableList &variables)
{
    if (variables.size() != report.type_codes.size())
        return "the module has " + std::to_string(report.type_codes.size()) + " variables, its variable list " +
               std::to_string(variables.size());
    std::size_t position = 0;
    for (uint32_t index = 0; position < report.type_codes.size(); ++index) {
        const Variable *variable = variables.at(index);
        if (!variable)
            continue;
        if (variable->type_code != report.type_codes[position])
            return "variable " + std::to_string(index) + " (" + variable->name + ") has type code " +
                   std::to_string(report.type_codes[position]) + " in the module, " +
                   std::to_string(variable->type_code) + " in the variable list";
        ++position;
    }
    return std::nullopt;
}

} // namespace

ProgramSlot::ProgramSlot(ProgramEngine &engine, ProgramSlotConfig config, ProgramFiles initial)
    : engine_(engine), config_(std::move(config)), store_(utf8_path(config_.retain_dir), config_.keep)
{
    current_.files = std::move(initial);
    show_current();
}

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

void ProgramSlot::add_swap_check(SwapCheck check)
{
    std::lock_guard lock(command_mutex_);
    swap_checks_.push_back(std::move(check));
}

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
    }
    info.plc_id = config_.plc_id;
    info.run_id = engine_.run_id(); // the last run's while stopped
    if (info.state == ProgramState::Running)
        info.retain = engine_.retain_text();
    return info;
}

// What info() shows of the program in place, taken when it changes.
void ProgramSlot::show_current()
{
    Shown shown;
    shown.files = current_.files;
    shown.entry = current_.entry;
    shown.can_roll_back = !earlier_.empty();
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
    std::lock_guard lock(info_mutex_);
    shown_ = std::move(shown);
}

SlotAnswer ProgramSlot::answer(const std::string &owner, const std::string &command, SlotAnswer result)
{
    if (config_.audit)
        config_.audit(owner, command, (result.ok() ? "" : "refused: ") + result.message);
    if (!result.ok() && result.kind != ErrorKind::Busy && result.kind != ErrorKind::Conflict) {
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
        engine_.start(program.files, cold);
    } catch (const std::exception &e) {
        return e.what();
    }
    engine_running_ = true;
    tell(ProgramEvent::Started);
    if (engine_.wait_first_cycle(config_.first_cycle_limit))
        return std::nullopt;
    std::string why = "it did not run a cycle within " +
                      std::to_string(std::chrono::duration<double>(config_.first_cycle_limit).count()).substr(0, 3) +
                      " s";
    if (const std::optional<std::string> unsaved = stop_program())
        why += "; " + *unsaved;
    return why;
}

// The ordered stop; how its final save failed, nothing once it landed.
std::optional<std::string> ProgramSlot::stop_program()
{
    const StopResult result = engine_.stop();
    if (engine_running_) {
        engine_running_ = false;
        tell(ProgramEvent::Stopped);
    }
    if (result.kind == StopResult::Saved)
        return std::nullopt;
    save_pending_ = save_pending_ || result.kind == StopResult::SavePending;
    return result.why;
}

// The old program again after a swap that did not happen: why it did not
// start, nothing when it runs (or was not running before).
std::optional<std::string> ProgramSlot::put_back(bool was_running)
{
    return was_running ? start_program(current_, false) : std::nullopt;
}

// After a stop whose final save did not land, the retain files may still
// change under any program started: nothing starts until plc-host restarts.
std::optional<SlotAnswer> ProgramSlot::refused_while_save_pending() const
{
    if (!save_pending_)
        return std::nullopt;
    return refused(ErrorKind::Conflict, "the final retain save of the last stop has not landed (the storage does not answer); "
                        "nothing starts before plc-host is restarted");
}

SlotAnswer ProgramSlot::stop(const std::string &owner)
{
    std::unique_lock busy(command_mutex_, std::try_to_lock);
    if (!busy.owns_lock())
        return answer(owner, "stop", refused(ErrorKind::Busy, "another program command is under way"));
    if (state() != ProgramState::Running)
        return answer(owner, "stop", refused(ErrorKind::Conflict, "the program is not running"));
    set_state(ProgramState::Stopping);
    const std::optional<std::string> unsaved = stop_program();
    set_state(ProgramState::Stopped, unsaved.value_or(""));
    if (unsaved)
        return answer(owner, "stop", refused(ErrorKind::Internal, "program stopped, but " + *unsaved));
    return answer(owner, "stop", succeeded("program stopped"));
}

SlotAnswer ProgramSlot::start(bool cold, const std::string &owner)
{
    std::unique_lock busy(command_mutex_, std::try_to_lock);
    const std::string command = cold ? "start cold" : "start";
    if (!busy.owns_lock())
        return answer(owner, command, refused(ErrorKind::Busy, "another program command is under way"));
    if (state() == ProgramState::Running)
        return answer(owner, command, refused(ErrorKind::Conflict, "the program is already running"));
    if (auto pending = refused_while_save_pending())
        return answer(owner, command, *pending);
    if (const std::optional<std::string> why = start_program(current_, cold)) {
        set_state(ProgramState::Failed, "the program did not start: " + *why);
        return answer(owner, command, refused(ErrorKind::Internal, "the program did not start: " + *why));
    }
    set_state(ProgramState::Running);
    return answer(owner, command, succeeded(std::string("program started") + (cold ? " cold" : "")));
}

SlotAnswer ProgramSlot::restart(bool cold, const std::string &owner)
{
    std::unique_lock busy(command_mutex_, std::try_to_lock);
    const std::string command = cold ? "restart cold" : "restart";
    if (!busy.owns_lock())
        return answer(owner, command, refused(ErrorKind::Busy, "another program command is under way"));
    if (auto pending = refused_while_save_pending())
        return answer(owner, command, *pending);
    std::optional<std::string> unsaved;
    if (state() == ProgramState::Running) {
        set_state(ProgramState::Stopping);
        unsaved = stop_program();
        if (unsaved && save_pending_) {
            set_state(ProgramState::Stopped, *unsaved);
            return answer(owner, command,
                          refused(ErrorKind::Internal, "program stopped, but " + *unsaved + "; start it once it has landed"));
        }
    }
    const std::string save_note = unsaved && !unsaved->empty() ? " (" + *unsaved + ")" : "";
    if (const std::optional<std::string> why = start_program(current_, cold)) {
        set_state(ProgramState::Failed, "the program did not start: " + *why);
        return answer(owner, command, refused(ErrorKind::Internal, "the program did not start: " + *why + save_note));
    }
    set_state(ProgramState::Running);
    return answer(owner, command, succeeded(std::string("program restarted") + (cold ? " cold" : "") + save_note));
}

// The checks of a build before anything stops; the refusal, or nothing
// with keeps_retain saying whether the current retain files fit it.
std::optional<SlotAnswer> ProgramSlot::check_build(Program &candidate, bool cold, bool &keeps_retain)
{
    if (!config_.check)
        return refused(ErrorKind::Internal, "this host cannot check modules");
    if (!current_.report)
        current_.report = config_.check(current_.files.module);
    candidate.report = config_.check(candidate.files.module);
    const ModuleReport &report = *candidate.report;
    if (!report.error.empty())
        return refused(ErrorKind::BadInput, report.error);
    if (!candidate.files.variables.empty()) {
        std::optional<VariableList> variables;
        try {
            variables = VariableList::load(candidate.files.variables);
        } catch (const std::exception &e) {
            return refused(ErrorKind::BadInput, std::string("the variable list is unusable: ") + e.what());
        }
        if (const std::optional<std::string> misfit = descriptors_misfit(report, *variables))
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
    bool same_layout = !now || (now->retain_size == report.retain_size && now->retained == report.retained);
    if (!report.retain_file.empty())
        same_layout = same_layout && report.retain_file_values == report.retain_size;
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
        current_.files = store_.files(*current_.entry);
    } catch (...) {
        ProgramStore::discard(incoming);
        throw;
    }
}

// The ordered swap: the program in place stops and its retain files are
// kept in its entry; next starts (with its own retain files put back first
// when restore_next); on failure the old program and its retain files
// come back.
SlotAnswer ProgramSlot::swap_to(Program &next, bool cold, bool restore_next, const std::string &done)
{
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
        store_.save_retain(*current_.entry);
        if (restore_next)
            store_.restore_retain(*next.entry);
    } catch (const std::exception &e) {
        const std::optional<std::string> not_back = put_back(was_running);
        set_state(not_back ? ProgramState::Failed : was_running ? ProgramState::Running : ProgramState::Stopped,
                  not_back.value_or(""));
        return refused(ErrorKind::Storage, std::string("the retain files could not be kept: ") + e.what() +
                                (!not_back ? "; the old program is left as it was" : "; the old program did not start: " + *not_back));
    }
    const std::optional<std::string> why = start_program(next, cold);
    if (!why) {
        earlier_.push_back(std::move(current_));
        current_ = std::move(next);
        set_state(ProgramState::Running);
        show_current();
        tell(ProgramEvent::NewBuild);
        return succeeded(done);
    }
    const std::string failed = "the new program failed to start: " + *why;
    if (save_pending_) {
        set_state(ProgramState::Failed, failed + "; nothing was started");
        return refused(ErrorKind::Internal, failed + "; its final save is pending, so the old program was not put back");
    }
    std::optional<std::string> not_back;
    try {
        store_.restore_retain(*current_.entry);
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

SlotAnswer ProgramSlot::load(const fs::path &incoming, bool cold, const std::string &owner)
{
    const std::string command = cold ? "load cold" : "load";
    std::unique_lock busy(command_mutex_, std::try_to_lock);
    if (!busy.owns_lock()) {
        ProgramStore::discard(incoming);
        return answer(owner, command, refused(ErrorKind::Busy, "another program command is under way"));
    }
    if (auto pending = refused_while_save_pending()) {
        ProgramStore::discard(incoming);
        return answer(owner, command, *pending);
    }
    std::error_code ec;
    if (!fs::is_regular_file(incoming / ProgramStore::module_file_name(), ec)) {
        ProgramStore::discard(incoming);
        return answer(owner, command, refused(ErrorKind::BadInput, "no module was given"));
    }
    Program candidate;
    try {
        // A build without a list (or map) of its own takes the one of the
        // program in place.
        if (!fs::exists(incoming / ProgramStore::kVariablesName, ec) && !current_.files.variables.empty())
            ProgramStore::copy_file(incoming, ProgramStore::kVariablesName, utf8_path(current_.files.variables));
        if (!fs::exists(incoming / ProgramStore::kMapName, ec) && !current_.files.modbus_map.empty())
            ProgramStore::copy_file(incoming, ProgramStore::kMapName, utf8_path(current_.files.modbus_map));
    } catch (const std::exception &e) {
        ProgramStore::discard(incoming);
        return answer(owner, command, refused(ErrorKind::Storage, e.what()));
    }
    candidate.files.module = (incoming / ProgramStore::module_file_name()).string();
    if (fs::exists(incoming / ProgramStore::kVariablesName, ec))
        candidate.files.variables = (incoming / ProgramStore::kVariablesName).string();
    if (fs::exists(incoming / ProgramStore::kMapName, ec))
        candidate.files.modbus_map = (incoming / ProgramStore::kMapName).string();

    bool keeps_retain = false;
    if (auto refusal = check_build(candidate, cold, keeps_retain)) {
        ProgramStore::discard(incoming);
        return answer(owner, command, *refusal);
    }
    try {
        adopt_current();
        candidate.entry = store_.commit(incoming);
    } catch (const std::exception &e) {
        ProgramStore::discard(incoming);
        return answer(owner, command, refused(ErrorKind::Storage, e.what()));
    }
    candidate.files = store_.files(*candidate.entry);
    const unsigned entry = *candidate.entry;
    const std::string retain_note =
        keeps_retain ? "retained values kept" : "cold start, the new build starts from its initial values";
    SlotAnswer result = swap_to(candidate, cold, false,
                                "program " + std::to_string(entry) + " in place and running (" + retain_note + ")");
    std::vector<unsigned> spare;
    if (current_.entry)
        spare.push_back(*current_.entry);
    if (!earlier_.empty() && earlier_.back().entry)
        spare.push_back(*earlier_.back().entry);
    store_.prune(spare);
    // Entries pruned from disk can no longer be gone back to.
    const auto kept = store_.entries();
    std::erase_if(earlier_, [&](const Program &p) {
        return !p.entry || std::find(kept.begin(), kept.end(), *p.entry) == kept.end();
    });
    show_current();
    return answer(owner, command, result);
}

SlotAnswer ProgramSlot::load_files(const ProgramFiles &given, bool cold, const std::string &owner)
{
    fs::path incoming;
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
    return load(incoming, cold, owner);
}

SlotAnswer ProgramSlot::rollback(const std::string &owner)
{
    std::unique_lock busy(command_mutex_, std::try_to_lock);
    if (!busy.owns_lock())
        return answer(owner, "rollback", refused(ErrorKind::Busy, "another program command is under way"));
    if (earlier_.empty())
        return answer(owner, "rollback", refused(ErrorKind::Conflict, "there is no earlier program to go back to"));
    if (auto pending = refused_while_save_pending())
        return answer(owner, "rollback", *pending);
    Program previous = std::move(earlier_.back());
    earlier_.pop_back();
    const unsigned entry = *previous.entry;
    SlotAnswer result = swap_to(previous, false, true,
                                "back to program " + std::to_string(entry) + " with its retain files, running");
    if (result.ok())
        earlier_.pop_back(); // the program rolled back from is not gone back to
    else
        earlier_.push_back(std::move(previous));
    show_current();
    return answer(owner, "rollback", result);
}

} // namespace plc_host
