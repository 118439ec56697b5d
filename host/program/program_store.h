// SPDX-License-Identifier: Apache-2.0
// program_store.h - the programs kept in "programs/" in the retain
// directory: each load gets an entry, a numbered folder holding the module,
// its variable list and Modbus map (when given), and the retain files the
// program left when it was last replaced. The newest entries are kept (3 by
// default); older ones are removed, never the one in place or the one a
// rollback goes back to.
//
// Files come in through an incoming folder ("programs/.incoming-N"): an
// upload is written there, synced and renamed to its fixed name, and the
// whole folder becomes an entry by one rename. No name a user gives chooses
// a path: the store names every file itself.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace plc_host {

// The three files of a program as the slot runs it; an empty path: none.
struct ProgramFiles {
    std::string module;
    std::string variables;
    std::string modbus_map;
};

// Largest file an upload may hold (a module, a variable list, a map).
inline constexpr std::uintmax_t kMaxProgramFile = 64u << 20;

// The test hook of the swap's journal: with PLC_HOST_CRASH_AT=STEP (or
// STEP#N) in the environment, the process kills itself (SIGKILL) when it
// reaches STEP (the N-th time).
void crash_point(const char *step);

// What the store knows of an entry beyond its files (about.json in it).
struct EntryAbout {
    std::string name;        // the module's file name as the operator gave it
    std::string sha256;
    uint64_t size = 0;
    double time = 0;         // Unix seconds it came in
    std::string owner;       // who brought it
};

class ProgramStore {
public:
    // root: the retain directory; the store lives in root/programs.
    explicit ProgramStore(std::filesystem::path root, std::size_t keep = 3);

    // A new empty incoming folder (created on disk).
    std::filesystem::path new_incoming();
    // Writes bytes as the file `name` of an incoming folder: a temporary
    // file, synced, then renamed. Throws std::runtime_error.
    static void write_file(const std::filesystem::path &incoming, const std::string &name, const std::string &bytes);
    // Copies a file the user named into an incoming folder under a fixed
    // name; throws std::runtime_error for a file that cannot be read, is
    // not a regular file or is larger than kMaxProgramFile.
    static void copy_file(const std::filesystem::path &incoming, const std::string &name,
                          const std::filesystem::path &from);
    // Writes bytes over the file at path: a temporary file beside it,
    // synced, renamed, the folder synced. Throws std::runtime_error.
    static void write_durably(const std::filesystem::path &path, const std::string &bytes);
    // Removes an incoming folder that did not become an entry.
    static void discard(const std::filesystem::path &incoming);
    // Makes the incoming folder the newest entry; returns its number.
    unsigned commit(const std::filesystem::path &incoming);
    // Removes the oldest entries beyond the bound, sparing those listed.
    void prune(const std::vector<unsigned> &spare);
    // Removes one entry: renamed away first, then deleted.
    void remove_entry(unsigned entry);
    // At start, before anything else uses the store: removes what a cut
    // left behind (incoming folders, entries half removed, temporary
    // files); the names removed.
    std::vector<std::string> clean_leftovers();

    std::filesystem::path entry_path(unsigned entry) const;
    // The entry's files (module always, the others when present).
    ProgramFiles files(unsigned entry) const;
    std::vector<unsigned> entries() const;   // ascending
    // Throws std::runtime_error when it cannot be written.
    void write_about(unsigned entry, const EntryAbout &about) const;
    // nullopt for an entry without one (or an unreadable one).
    std::optional<EntryAbout> about(unsigned entry) const;

    // The retain files of the retain directory saved into the entry, and
    // put back from it (a missing file is removed on the other side, so
    // both sides hold the same set). Throw std::runtime_error.
    void save_retain(unsigned entry) const;
    void restore_retain(unsigned entry) const;

    static constexpr const char *kModuleName = "module";   // + the OS's library suffix
    static constexpr const char *kVariablesName = "plc_module_variables.csv";
    static constexpr const char *kMapName = "plc_module_modbus.csv";
    static std::string module_file_name();

private:
    std::filesystem::path root_;
    std::filesystem::path dir_;
    std::size_t keep_;
    std::mutex incoming_mutex_;   // uploads come in on any thread
    unsigned next_incoming_ = 0;
};

} // namespace plc_host
