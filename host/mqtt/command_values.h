// SPDX-License-Identifier: Apache-2.0
// command_values.h - a DCMD metric's value as the text a write takes
// (Session::parse_value then checks its range like any other write).
#pragma once

#include "host/mqtt/sparkplug_payload.h"
#include "host/session/variables.h"

#include <optional>
#include <string>

namespace plc_host::mqtt {

// The value field must be the one of the metric's datatype: boolean_value
// for a BOOL; int_value or long_value for SINT, UINT and DINT (Int8 and
// Int32 read as two's complement); double_value or float_value for a TIME
// (milliseconds); string_value for a STRING. A datatype given in the
// command must be the metric's. nullopt, with why set, otherwise.
std::optional<std::string> command_text(const Variable &variable, const InMetric &metric, std::string &why);

} // namespace plc_host::mqtt
