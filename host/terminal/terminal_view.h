// SPDX-License-Identifier: Apache-2.0
// terminal_view.h - which variables the terminal shows.
//
// Other front ends watch variables too (the Modbus server watches every
// mapped one, the web panel what its users pick), and the module packs the
// union of all of them into each buffer. The terminal shows only what was
// asked for on its own command line and standard input (--watch, --force,
// watch, force), so another front end never floods or reshapes its table.
#pragma once

#include <cstdint>
#include <mutex>
#include <set>

namespace plc_host {

class TerminalView {
public:
    void show(uint32_t index)
    {
        std::lock_guard lock(mutex_);
        if (shown_.insert(index).second)
            ++version_;
    }
    bool shows(uint32_t index) const
    {
        std::lock_guard lock(mutex_);
        return shown_.count(index) != 0;
    }
    // Changes whenever the set does (the table then prints a new header).
    uint64_t version() const
    {
        std::lock_guard lock(mutex_);
        return version_;
    }

private:
    mutable std::mutex mutex_;
    std::set<uint32_t> shown_;
    uint64_t version_ = 0;
};

} // namespace plc_host
