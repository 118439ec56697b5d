// SPDX-License-Identifier: Apache-2.0
// alarm_config.h - the alarm definitions of --alarms FILE, a TOML file of
// [[alarm]] tables, checked whole against the program's variable list.
//
//   [[alarm]]
//   name = "LEVEL_HIGH"        # letters, digits, _ . -; unique (any case)
//   variable = "LEVEL"         # a BOOL or numeric variable of the list
//   above = 45000              # exactly one of above, below, equals (numbers)
//                              # or is = true|false (BOOL only)
//   deadband = 500             # with above/below only, >= 0
//   on_delay = "0s"            # durations up to 24 h
//   off_delay = "0s"
//   priority = "high"          # critical, high, medium (default), low
//   message = "Level above 45000"
//
// Every fault is an AlarmFileError "FILE:LINE: reason" (plc-host exits 2):
// a file that is not TOML, an unknown key, a missing or mistyped one, an
// unknown variable, a condition that does not fit its type, a limit the
// variable can never reach, a duplicate name.
#pragma once

#include "host/session/variables.h"

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace plc_host {

enum class AlarmPriority { Critical, High, Medium, Low };
enum class AlarmCondition { Above, Below, Equals, Is };

std::string_view priority_name(AlarmPriority priority);
std::string_view condition_name(AlarmCondition condition);

struct AlarmDefinition {
    std::string name;
    const Variable *variable = nullptr;
    AlarmCondition condition = AlarmCondition::Above;
    double limit = 0;              // is: 1 for true, 0 for false; TIME in ms
    double deadband = 0;
    double on_delay_s = 0;
    double off_delay_s = 0;
    AlarmPriority priority = AlarmPriority::Medium;
    std::string message;
};

class AlarmFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

constexpr std::size_t kMaxAlarms = 1024;
constexpr std::size_t kMaxAlarmNameLength = 64;
constexpr std::size_t kMaxAlarmMessageLength = 256;

// Reads and checks the file (AlarmFileError on the first fault).
std::vector<AlarmDefinition> load_alarm_file(const std::string &path, const VariableList &variables);
// The same for a text already in memory, reported under the name given.
std::vector<AlarmDefinition> parse_alarm_text(std::string_view text, const std::string &name,
                                              const VariableList &variables);

} // namespace plc_host
