// SPDX-License-Identifier: Apache-2.0
// local_time.h - a moment as the machine's local time, for the texts people
// read (the program slot's entries, the terminal's answers).
#pragma once

#include <string>

namespace plc_host {

// unix_seconds in local time, formatted by strftime's format.
std::string local_time_text(double unix_seconds, const char *format);

} // namespace plc_host
