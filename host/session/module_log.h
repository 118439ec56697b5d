// SPDX-License-Identifier: Apache-2.0
// module_log.h - the module's state where the host can only read it from
// the module's log: the exported interface has no call for these, so the
// host recognises the level-1 messages the module writes. This is the one
// place that knows their text; every layer asks it.
#pragma once

#include <string_view>

namespace plc_host {

// Logged by the module at level 1 when it falls back to defaults.
inline constexpr std::string_view kRetainInvalidMessage = "RETAIN memory invalid - defaults used";

enum class ModuleNotice {
    None,                   // nothing the host follows
    RetainDefaults,         // no valid retain file at the start: defaults used
    RetainDirectoryGone,    // the retain directory is no longer reachable
    FinalSavePending,       // stopPLC returned with the final save still pending
    FinalSaveLanded,        // a pending final save was written after all
    FinalSaveFailed,        // a pending final save failed
};

// What one level-1 message says, by its opening words.
constexpr ModuleNotice read_module_notice(std::string_view text)
{
    constexpr struct {
        std::string_view opening;
        ModuleNotice notice;
    } kNotices[] = {
        {kRetainInvalidMessage, ModuleNotice::RetainDefaults},
        {"RETAIN directory no longer reachable", ModuleNotice::RetainDirectoryGone},
        {"RETAIN save failed: final save still pending", ModuleNotice::FinalSavePending},
        {"RETAIN final save landed", ModuleNotice::FinalSaveLanded},
        {"RETAIN final save failed", ModuleNotice::FinalSaveFailed},
    };
    for (const auto &known : kNotices)
        if (text.starts_with(known.opening))
            return known.notice;
    return ModuleNotice::None;
}

} // namespace plc_host
