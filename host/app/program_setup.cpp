// SPDX-License-Identifier: Apache-2.0
// program_setup.cpp - which program a start runs, and the program slot of
// plc-host (program_setup.h).
#include "host/app/program_setup.h"
#include "host/os/utf8_path.h"

#include "host/os/file_digest.h"
#include "host/program/module_check.h"
#include "host/session/module_binding.h"
#include "host/session/status_text.h"

#include <filesystem>

namespace plc_host {

namespace {

namespace fs = std::filesystem;

// Absolute UTF-8 path of a regular file, or an empty string. A path that cannot be examined counts
// as missing, because the error code overload does not throw for it. Callers read the empty string
// as "no variable list".
std::string existing(const fs::path &path)
{
    std::error_code ec;
    return fs::is_regular_file(path, ec) ? utf8_string(fs::absolute(path)) : std::string();
}

// A relative --dir is resolved against the working directory at the moment of the call, so calls
// have to come before the process moves into that directory: from /srv, "data" gives /srv/data,
// but from /srv/data it would give /srv/data/data.
fs::path retain_dir_of(const Options &opt)
{
    return fs::absolute(opt.dir.empty() ? fs::current_path() : utf8_path(opt.dir));
}

ProgramFiles installed_files(const Options &opt)
{
    ProgramFiles files;
    files.module = utf8_string(fs::absolute(utf8_path(opt.module.empty() ? default_module_path() : opt.module)));
    // A list named with --vars is kept as typed, even when no such file exists, so that loading it
    // in check_program reports the mistake. Only the list looked up beside the module may be
    // absent without complaint.
    files.variables = opt.vars.empty() ? existing(variable_list_path_for(files.module)) : opt.vars;
    return files;
}

// Why the files cannot run, nothing when they can: the module checked in
// a child (not loaded here), then the variable list against it.
struct Misfit {
    ErrorKind kind;
    std::string why;
};
// Fills report as a side effect, also on refusal; choose_program later derives the identifier from
// it. The order matters: the variable list is compared with what the child reported, so a module
// with an error ends the check first.
std::optional<Misfit> check_program(const ProgramFiles &files, const std::string &name, ModuleReport &report)
{
    // No retain directory and no identifier are passed, unlike the check that make_program_slot
    // gives the slot.
    report = check_module_in_child(own_executable_path(), files.module, "", std::nullopt);
    if (!report.error.empty())
        return Misfit{ErrorKind::ModuleUnusable, "the module " + name + " cannot be used: " + report.error};
    if (files.variables.empty())
        return std::nullopt;
    try {
        const VariableList variables = VariableList::load(files.variables);
        if (const std::optional<std::string> misfit = variables_misfit(report, variables))
            return Misfit{ErrorKind::BadInput, "the variable list " + files.variables + " does not fit the module " +
                                                   name + ": " + *misfit};
    } catch (const std::exception &e) {
        // A list that cannot be loaded is the user's input at fault, not the module, hence
        // BadInput.
        return Misfit{ErrorKind::BadInput, e.what()};
    }
    return std::nullopt;
}

// The entry's files when the record's program can run; else why not.
std::optional<std::string> recorded_unusable(const fs::path &dir, const ProgramRecord &record, ProgramFiles &files,
                                             ModuleReport &report)
{
    // The caller must have seen that record.entry holds a value; it is dereferenced unchecked. The
    // reasons returned are fragments that the caller puts in parentheses after the program's name.
    // files may already be overwritten when a reason comes back, so it counts only when nothing is
    // returned.
    ProgramStore store(dir);
    const unsigned entry = *record.entry;
    std::error_code ec;
    if (!fs::is_directory(store.entry_path(entry), ec))
        return "its folder " + store.entry_path(entry).string() + " is gone";
    files = store.files(entry);
    try {
        // The digest is compared before the child is started, so a module that changed since it
        // was recorded is not loaded even there.
        if (sha256_of_file(files.module) != record.sha256)
            return "its module differs from the one recorded (SHA-256)";
    } catch (const std::exception &e) {
        return std::string("its module cannot be read: ") + e.what();
    }
    if (const std::optional<Misfit> misfit = check_program(files, record.name, report))
        return misfit->why;
    return std::nullopt;
}

} // namespace

ChosenProgram choose_program(const Options &opt, Console &console)
{
    // One report serves both candidates: when the recorded program fails, the check of the
    // installed one overwrites it, so at the end it describes the program that runs.
    ChosenProgram chosen;
    chosen.installed = installed_files(opt);
    const fs::path dir = retain_dir_of(opt);
    const std::string installed_name = utf8_string(utf8_path(chosen.installed.module).filename());
    std::optional<ProgramRecord> record;
    ModuleReport report;
    try {
        record = read_program_record(dir);
    } catch (const std::exception &e) {
        // An unreadable record is not fatal: record stays empty and the installed program is
        // chosen below.
        console.error("program: the record of the program in place is unusable (" + std::string(e.what()) +
                      "); running the installed program " + chosen.installed.module);
    }
    if (record && record->swap_to) {
        console.error("program: a change to programs/" + std::to_string(*record->swap_to) +
                      " did not finish; back to the program before it with its retain files");
        // Only noted here, since the retain directory is not yet claimed; finish_recovery does the
        // copying once it is.
        chosen.restore_retain_from = record->retain_entry;
    }
    if (record && record->entry) {
        ProgramFiles files;
        if (const std::optional<std::string> why = recorded_unusable(dir, *record, files, report)) {
            console.error("program: the recorded program programs/" + std::to_string(*record->entry) + " " +
                          record->name + " cannot run (" + *why + "); running the installed program " +
                          chosen.installed.module);
            // The retain files to put back go with the recorded program, so they are dropped
            // together with it. With no record left, finish_recovery neither restores files nor
            // rewrites the record.
            record.reset();
            chosen.restore_retain_from.reset();
        } else {
            chosen.run = files;
            chosen.record = record;
        }
    } else if (record) {
        chosen.record = record; // the installed program, as recorded
    }
    // True without a usable record and also for a record that has no store entry, which stands for
    // the installed program. There is nothing further to fall back on, so a misfit now ends the
    // start.
    if (!chosen.record || !chosen.record->entry) {
        chosen.run = chosen.installed;
        if (const std::optional<Misfit> misfit = check_program(chosen.run, chosen.installed.module, report))
            throw HostError(misfit->kind, misfit->why);
    }
    // A given --id is used alone. Otherwise the identifier comes from the layout in report, and
    // the size of the retained values travels with it into the session's configuration.
    if (opt.id)
        chosen.identity.plc_id = opt.id;
    else
        chosen.identity = {layout_identifier(report), report.retain_size};
    std::string digest;
    try {
        digest = sha256_of_file(chosen.run.module);
    } catch (const std::exception &e) {
        throw HostError(ErrorKind::ModuleUnusable, e.what());
    }
    ProgramRecord shown;
    // A record with an entry had its digest compared already. One of the installed program holds
    // only while the file is the same: recorded with digest A and now found with digest B, it is
    // dropped, and the line shown is built from the file name and B.
    if (chosen.record && (chosen.record->entry || chosen.record->sha256 == digest))
        shown = *chosen.record;
    else {
        // No record, or one of an installed module since replaced.
        chosen.record.reset();
        shown.name = installed_name;
        shown.sha256 = digest;
    }
    console.info("program: " + describe_program_record(shown));
    return chosen;
}

void finish_recovery(ChosenProgram &chosen, ProgramSlot &slot, const Options &opt, Console &console)
{
    const fs::path dir = retain_dir_of(opt);
    if (chosen.record && (chosen.record->swap_to || chosen.restore_retain_from)) {
        try {
            // The files go back before the record is rewritten. If the host ends between the two
            // steps, the record on disk still names the unfinished swap and the next start repeats
            // the restore.
            if (chosen.restore_retain_from)
                slot.store().restore_retain(*chosen.restore_retain_from);
            ProgramRecord settled = *chosen.record;
            settled.swap_to.reset();
            settled.retain_entry.reset();
            write_program_record(dir, settled);
        } catch (const std::exception &e) {
            // Thrown before the session starts, so the program does not run on the retain files of
            // the abandoned change.
            throw HostError(ErrorKind::Storage, std::string("the retain files of the program before the unfinished "
                                                            "change cannot be put back: ") + e.what());
        }
    }
    for (const std::string &left : slot.tidy_store())
        console.info("program: removed " + left + " left in the store by an earlier run");
}

ProgramSetup make_program_slot(const Options &opt, const ChosenProgram &chosen, Session &session, Console &console,
                               std::chrono::milliseconds final_save_timeout)
{
    ProgramSetup setup;
    FinalSaveWait wait;
    wait.timeout = final_save_timeout;
    wait.note = [&console](const std::string &message) { console.error(message); };
    setup.engine = std::make_unique<SessionEngine>(session, std::move(wait));
    ProgramSlotConfig config;
    config.retain_dir = utf8_string(retain_dir_of(opt));
    config.plc_id = opt.id;
    config.initial_identity = chosen.identity;
    // With --id the identifier is fixed; without it, it is derived from the program.
    config.derive_identity = !opt.id;
    // The closure holds its own copies of the directory and the identifier, because config is
    // moved into the slot below.
    config.check = [checker = own_executable_path(), dir = config.retain_dir, id = opt.id](const std::string &module) {
        return check_module_in_child(checker, module, dir, id);
    };
    // Console and session are captured by reference and must outlive the slot; Run declares both
    // before it.
    config.audit = [&console, &session](const std::string &owner, const std::string &command,
                                        const std::string &outcome) {
        console.info("audit: " + owner + ": " + command + ": " + outcome);
        session.audit_program_command(owner, command, outcome);
    };
    config.installed = chosen.installed;
    config.resumed = chosen.record;
    ProgramFiles initial;
    initial.module = session.module_path();
    // --vars describes the installed module only. When a store entry runs, the list belonging to
    // that entry's module is looked up instead, even if --vars was given.
    initial.variables = existing(utf8_path(opt.vars.empty() || chosen.run.module != chosen.installed.module
                                               ? variable_list_path_for(initial.module)
                                               : opt.vars));
    setup.slot = std::make_unique<ProgramSlot>(*setup.engine, std::move(config), initial);
    // The panel and the statistics show the program's state.
    session.add_status_source("program", [slot = setup.slot.get()] {
        // Asked anew at each status read, through a plain pointer: the slot must exist whenever
        // the session reads its sources.
        const ProgramInfo info = slot->info();
        return status_text({{"state", program_state_name(info.state)}, {"run", info.run_id}});
    });
    return setup;
}

} // namespace plc_host
