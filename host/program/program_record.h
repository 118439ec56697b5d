// SPDX-License-Identifier: Apache-2.0
// program_record.h - the slot's record of the program in place, kept in
// programs/current.json in the retain directory so that a restart of
// plc-host (after a clean stop, a kill or a power cut) runs the program
// that ran before.
//
// Every change of the program in place (a load, a rollback, a reset, a
// cold or warm start) rewrites it durably: a temporary file, synced,
// renamed over the old one, the folder synced. A record without an entry
// names the installed program (the module on the command line).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace plc_host {

struct ProgramRecord {
    std::optional<unsigned> entry;   // its folder in programs/; none: the installed program
    std::string name;                // the module's file name as the operator gave it
    std::string sha256;
    uint64_t size = 0;
    double time = 0;                 // Unix seconds of the change
    std::string owner;               // who asked: "terminal", "web 127.0.0.1", ...
    std::string how;                 // "loaded", "loaded cold", "rolled back", "started cold", ...
    // Set while a swap is under way (the journal): the new program's entry,
    // and the entry holding this program's retain files as they were when
    // it stopped. A start that finds them set puts those retain files back
    // and runs this program: the swap did not finish.
    std::optional<unsigned> swap_to;
    std::optional<unsigned> retain_entry;
};

// The record's file, under the retain directory.
std::filesystem::path program_record_path(const std::filesystem::path &retain_dir);

// The record, nullopt when there is none. Throws std::runtime_error for a
// record that cannot be read or is not one (the reason as users read it).
std::optional<ProgramRecord> read_program_record(const std::filesystem::path &retain_dir);
// Throws std::runtime_error when it could not be written durably.
void write_program_record(const std::filesystem::path &retain_dir, const ProgramRecord &record);

// "programs/7 pump-v2.so (sha256 3fa9...), loaded 2027-01-01 10:42 by web alice"
std::string describe_program_record(const ProgramRecord &record);

// A file name a client sent, as shown and recorded: its last path part,
// control characters replaced, at most 128 bytes.
std::string shown_file_name(const std::string &given);

} // namespace plc_host
