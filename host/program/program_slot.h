// SPDX-License-Identifier: Apache-2.0
// program_slot.h - the one program slot of plc-host: the program in place,
// its state, and the commands that change it (stop, start, restart, load
// a new build, roll back), above the session that runs it.
//
// States: running, stopped, starting, stopping, failed (a start that did
// not succeed and nothing to fall back to). One command runs at a time; a
// command asked for while another is under way is refused as busy.
//
// A load checks the new build before the old program stops (in a child
// process, module_check.h): a loadable module with every name the host
// needs, its descriptors against the variable list it comes with (or the
// one of the program in place), each front end's swap check against that
// list (the Modbus map served), and its retained layout against the
// current retain files. Then the swap:
// the old program stops (its final retain save), its retain files are kept
// in its store entry, the new one starts; one that fails to start or does
// not cycle within 2 s is stopped again, and the old program with its
// retain files is put back and started. A rollback does the same on
// request with the program that ran before.
//
// Every change of the program in place is recorded (program_record.h), and
// the swap writes its intent there before it touches the retain files, so
// that a start after a kill finds one program with its own retained values.
// Commands run on the slot's own thread: the asker waits for the answer,
// but not on the storage (after kAnswerWithin of waiting on a final save it
// gets the state instead).
//
// The slot reaches the running program through ProgramEngine (the session
// in plc-host, a stand-in in tests) and the module file only through the
// checking child.
#pragma once

#include "host/program/module_check.h"
#include "host/program/program_record.h"
#include "host/program/program_store.h"
#include "host/session/error.h"
#include "host/session/variables.h"

#include <chrono>
#include <condition_variable>
#include <thread>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plc_host {

enum class ProgramState { Running, Stopped, Starting, Stopping, Failed };
std::string_view program_state_name(ProgramState state);

// How a stop's final retain save ended.
struct StopResult {
    enum Kind { Saved, SaveFailed, SavePending } kind = Saved;
    std::string why;          // for the two others, as the user reads it
};

// The identifier a program's retain files carry: the user's --id as given,
// or (derived_values_size set) one derived from the program's retained
// layout, to which the retain files are matched before each start.
struct RetainIdentity {
    std::optional<std::string> plc_id;
    std::optional<uint32_t> derived_values_size;
};

// What the slot drives.
class ProgramEngine {
public:
    virtual ~ProgramEngine() = default;
    // The ordered stop with the final retain save, waited for; nothing
    // (Saved) while stopped. SavePending: the stop is still inside the
    // module, writing; nothing else may start meanwhile.
    virtual StopResult stop() = 0;
    // Starts the files' program, cold: retain files removed first. Throws
    // std::runtime_error (HostError) saying why it did not start.
    virtual void start(const ProgramFiles &files, bool cold) = 0;
    // After a stop that returned SavePending: true once that save has
    // landed or failed (the retain files no longer change).
    virtual bool pending_save_settled() { return false; }
    // The identifier the next start uses (called before each start).
    virtual void use_identity(const RetainIdentity &) {}
    // True once the started program has run a cycle, waiting up to limit.
    virtual bool wait_first_cycle(std::chrono::milliseconds limit) = 0;
    virtual std::string run_id() const = 0;
    virtual std::string retain_text() const = 0;   // "values restored from ..."
};

// One program kept in the store, as GET /api/program lists it.
struct StoreEntryInfo {
    unsigned entry = 0;
    EntryAbout about;          // empty fields for an entry without its note
    std::string outcome;       // "in place", "rollback goes back to it", "kept"
};

struct ProgramInfo {
    ProgramState state = ProgramState::Stopped;
    ProgramFiles files;
    std::string sha256;
    uint64_t size = 0;
    double file_time = 0;            // Unix seconds of the module file
    std::optional<std::string> plc_id;
    double started_at = 0;           // Unix seconds, 0 while not running
    std::string retain;              // how the running program's values began
    std::string run_id;              // of the current or, while stopped, the last run
    std::optional<unsigned> entry;   // its folder in programs/, if stored
    bool can_roll_back = false;
    std::string last_error;          // why the last command failed
    std::vector<StoreEntryInfo> store;   // oldest first
    std::string waiting;             // what a command under way waits for ("waiting for the final retain save"), or ""
};

// A command's answer: done (no kind), or refused with the kind of refusal
// (Busy: another command is under way; Conflict: not in this state, or the
// retained layout differs; BadInput: a build that fails a check; Storage or
// Internal: the host could not do it). message is the user's text either
// way; each front end turns the kind into its own answer.
struct SlotAnswer {
    std::optional<ErrorKind> kind;
    std::string message;
    // Not done yet: the command waits on the storage (a final retain save)
    // and goes on; message says the state it is in.
    bool under_way = false;
    bool ok() const { return !kind; }
};

// A front end's check of a new build before the swap, registered through
// the front end's context: why the build (its files and its variable list)
// does not fit what the front end serves, nullopt when it fits. Called
// under the slot's command, on the commanding thread.
using SwapCheck = std::function<std::optional<std::string>(const ProgramFiles &next, const VariableList &variables)>;

// What the slot tells every listener: the program stopped, started (with
// the new run's id), or a new build (a load or a rollback) is in place and
// running. A load that swaps gives Stopped, Started, NewBuild.
struct ProgramEvent {
    enum Kind { Stopped, Started, NewBuild } kind;
    std::string run_id;   // Started, NewBuild: the run now; Stopped: the one that ended
};
// Called on the thread of the command, with the slot's command under way:
// a listener only notes the event for a thread of its own (it must not
// wait, nor give the slot a command).
using ProgramListener = std::function<void(const ProgramEvent &event)>;
// Listens as long as it is held.
using ProgramListening = std::shared_ptr<const ProgramListener>;

struct ProgramSlotConfig {
    std::string retain_dir;
    std::optional<std::string> plc_id;
    // The module check (check_module_in_child in plc-host).
    std::function<ModuleReport(const std::string &module_path)> check;
    // An audit trail entry: who asked, the command, what was done or
    // "refused: why". Called on the slot's thread and on an asker's (a
    // refusal as busy), possibly at once.
    std::function<void(const std::string &owner, const std::string &command, const std::string &outcome)> audit;
    std::chrono::milliseconds first_cycle_limit{2000};
    std::size_t keep = 3;
    // The installed program (the module on the command line, or the
    // default one): what reset goes back to. Empty: the initial program.
    ProgramFiles installed;
    // The initial program's identifier; derive_identity: each new build's
    // is derived from its retained layout (no --id was given).
    RetainIdentity initial_identity;
    bool derive_identity = false;
    // The record plc-host resumed the initial program from (its entry's
    // files are the initial files); none: the initial program is the
    // installed one.
    std::optional<ProgramRecord> resumed;
};

class ProgramSlot {
public:
    // initial: the program given on the command line, started by the host
    // (call started() once it runs, or failed_to_start()).
    ProgramSlot(ProgramEngine &engine, ProgramSlotConfig config, ProgramFiles initial);
    ~ProgramSlot();   // after the command under way, if any, has ended
    ProgramSlot(const ProgramSlot &) = delete;
    ProgramSlot &operator=(const ProgramSlot &) = delete;

    // How long a command's asker waits on the storage before it is told the
    // state the command is in (the command goes on).
    static constexpr std::chrono::milliseconds kAnswerWithin{1000};

    void started();
    // Once the retain directory is the host's, before the first command:
    // what a cut left in the store is removed and the store brought within
    // its bound (the program in place spared); the leftovers' names.
    std::vector<std::string> tidy_store();
    ProgramInfo info() const;
    ProgramState state() const;

    SlotAnswer stop(const std::string &owner);
    SlotAnswer start(bool cold, const std::string &owner);
    SlotAnswer restart(bool cold, const std::string &owner);
    // The files of an incoming folder (ProgramStore::new_incoming) become a
    // store entry and replace the program once every check passed; the
    // folder is consumed either way.
    // name: the module's file name as the operator gave it.
    SlotAnswer load(const std::filesystem::path &incoming, bool cold, const std::string &owner,
                    const std::string &name = "");
    // A load of files the user names (terminal): copied into an incoming
    // folder first, so the file checked is the file started.
    SlotAnswer load_files(const ProgramFiles &given, bool cold, const std::string &owner);
    SlotAnswer rollback(const std::string &owner);
    // Back to the installed program, as a load of its files.
    SlotAnswer reset(bool cold, const std::string &owner);

    ProgramStore &store() { return store_; }

    // Before the first command (while front ends are made): every build
    // that comes with a variable list passes each check before the swap.
    void add_swap_check(SwapCheck check);
    // Every event from now on goes to the listener while the returned
    // handle is held. Any thread.
    [[nodiscard]] ProgramListening listen(ProgramListener listener);
    // The Modbus map served with the program in place: kept with it in the
    // store, and taken by a new build that comes without one.
    void set_current_map(const std::string &path);

private:
    struct Program {
        ProgramFiles files;
        std::optional<unsigned> entry;
        std::optional<ModuleReport> report;   // known once checked
        std::string name;                     // the module's file name as given
        bool installed = false;               // the command line's program (or a copy of it)
        std::string sha256;                   // of its module, once in place
        RetainIdentity identity;
    };
    // What info() shows of the program in place (taken when it changes).
    struct Shown {
        ProgramFiles files;
        std::optional<unsigned> entry;
        std::string sha256;
        uint64_t size = 0;
        double file_time = 0;
        bool can_roll_back = false;
        std::vector<StoreEntryInfo> store;
    };

    SlotAnswer answer(const std::string &owner, const std::string &command, SlotAnswer result);
    SlotAnswer run_command(const std::string &owner, const std::string &command, std::function<SlotAnswer()> body,
                           std::function<void()> on_busy = {});
    void mark_waiting(const std::string &what);
    void note_entry(unsigned entry, const std::string &name, const std::string &owner);
    SlotAnswer stop_now();
    SlotAnswer start_now(bool cold, const std::string &owner);
    SlotAnswer restart_now(bool cold, const std::string &owner);
    SlotAnswer rollback_now(const std::string &owner);
    SlotAnswer load_now(const std::filesystem::path &incoming, bool cold, const std::string &owner,
                        const std::string &name, bool installed);
    void set_state(ProgramState state, std::string error = "");
    void show_current();
    std::optional<SlotAnswer> check_build(Program &candidate, bool cold, bool &keeps_retain);
    std::optional<std::string> start_program(const Program &program, bool cold);
    std::optional<std::string> stop_program();
    std::optional<std::string> put_back(bool was_running);
    std::optional<SlotAnswer> refused_while_save_pending();
    void adopt_current();
    SlotAnswer swap_to(Program &next, bool cold, bool restore_next, const std::string &done,
                       const std::string &how, const std::string &owner);
    SlotAnswer load_as(const std::filesystem::path &incoming, bool cold, const std::string &owner,
                       const std::string &name, bool installed);
    // The record of the program in place, rewritten; swap_to: the journal's
    // intent. Throws std::runtime_error.
    void write_record(const std::string &how, const std::string &owner, std::optional<unsigned> swap_to = {});
    // The same after a change that happened: "" or why it was not written.
    std::string record_change(const std::string &how, const std::string &owner);

    ProgramEngine &engine_;
    ProgramSlotConfig config_;
    ProgramStore store_;
    std::mutex command_mutex_;             // one command at a time
    mutable std::mutex info_mutex_;        // state_ .. shown_
    ProgramState state_ = ProgramState::Starting;
    std::string last_error_;
    double started_at_ = 0;
    Shown shown_;
    std::optional<std::string> shown_plc_id_;
    bool save_pending_ = false;            // a stop left its final save pending: nothing starts
    void tell(ProgramEvent::Kind kind);

    std::vector<SwapCheck> swap_checks_;
    mutable std::mutex listeners_mutex_;
    std::vector<std::weak_ptr<const ProgramListener>> listeners_;
    bool engine_running_ = false;          // between a start that succeeded and the next stop
    Program current_;
    ProgramRecord record_;                 // of the program in place, as last written
    std::vector<Program> earlier_;         // what rollback goes back to, newest last

    // The command under way runs on worker_ (one at a time: busy_).
    mutable std::mutex jobs_mutex_;        // busy_, waiting_, waiting_since_
    std::condition_variable job_changed_;
    bool busy_ = false;
    std::string waiting_;                  // what it waits on the storage for, "" none
    std::chrono::steady_clock::time_point waiting_since_;
    std::thread worker_;
};

} // namespace plc_host
