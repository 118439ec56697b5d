// SPDX-License-Identifier: Apache-2.0
// module_check.h - looking at a module file before it replaces the running
// program, in a child process of its own.
//
// A module is foreign code: loading it runs its constructors, and a faulty
// one may crash or hang. So the host never loads a new build into its own
// process to check it. It starts itself again as a checking child
// ("plc-host --check-module-child ..."), which loads the file, binds every
// name the host needs, initialises the program's cells (in the child only)
// and reports what it found on one line of JSON: the type code of every
// descriptor, the retained cells, and which retain file in the retain
// directory the build's own retain check accepts. The parent kills a child
// that has not answered within the time limit (10 s) and reports a child
// that died as "the module crashed while being checked".
//
// Pieces: module_check.cpp (the child's side and the report's JSON),
// module_check_posix.cpp and module_check_win32.cpp (starting the
// child, the time limit).
#pragma once

#include "host/session/variables.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace plc_host {

// One retained cell as the layout check compares them.
struct RetainedCell {
    uint32_t position = 0;   // among the descriptors reached, from 0
    uint32_t type_code = 0;
    bool operator==(const RetainedCell &) const = default;
};

struct ModuleReport {
    // Empty: the module loaded and exports every name; else why not, as
    // the user reads it ("the module crashed while being checked", ...).
    std::string error;
    std::vector<uint32_t> type_codes;      // descriptors in index order
    uint32_t retain_size = 0;              // bytes of retained values
    std::vector<RetainedCell> retained;
    // The retain file the build's own check accepts in the retain
    // directory ("" none), and the size of retained values stored in it.
    std::string retain_file;
    uint32_t retain_file_values = 0;
};

// The module's descriptors against a variable list: as many, of the same
// types, in index order. Why not, nothing when they match.
std::optional<std::string> variables_misfit(const ModuleReport &report, const VariableList &variables);

// The program identifier plc-host derives from a build's retained layout
// when the user gives none: 16 hexadecimal digits over the retained
// values' size and the position and type of each retained cell, so that a
// retain file of another layout carries another identifier.
std::string layout_identifier(const ModuleReport &report);

inline constexpr const char *kCheckChildFlag = "--check-module-child";
inline constexpr std::chrono::seconds kCheckTimeLimit{10};

// The child's side: argv after the flag is MODULE RETAIN_DIR [PLC_ID];
// without PLC_ID the retain files are checked against the identifier
// derived from the layout (layout_identifier).
// Prints the report's JSON line and returns the process exit code.
int run_module_check_child(int argc, char **argv);

// The report's line, as the child prints it and the parent reads it.
std::string report_line(const ModuleReport &report);
// Takes the report from the child's whole output; nullopt when no line
// of it is there (the child ended early).
std::optional<ModuleReport> parse_report(const std::string &output);

// The parent's side (per OS): runs `checker --check-module-child MODULE
// RETAIN_DIR [PLC_ID]` and returns its report (an empty RETAIN_DIR: no
// retain file looked at). A child that dies or does
// not answer within limit gives a report with only error set.
ModuleReport check_module_in_child(const std::string &checker, const std::string &module_path,
                                   const std::string &retain_dir, const std::optional<std::string> &plc_id,
                                   std::chrono::milliseconds limit = kCheckTimeLimit);

// This program's own file, the default checker.
std::string own_executable_path();

} // namespace plc_host
