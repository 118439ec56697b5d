// SPDX-License-Identifier: Apache-2.0
// frozen_storage.h - the environment of a child process that runs over
// the frozen storage of tests/helpers/frozen_storage_preload.cpp (fsync and
// fdatasync wait while "plc-test-frozen" exists in the child's working
// directory).
//
// Built before fork, so that the child only calls execve. Under
// AddressSanitizer the preloaded library comes before the sanitizer's
// runtime, which the runtime refuses unless told that this is intended.
#pragma once

#include <unistd.h> // environ

#include <string>
#include <vector>

namespace frozen_storage {

inline constexpr const char *kFreezeFile = "plc-test-frozen";

// This process's environment with the preload added (and the sanitizer told).
inline std::vector<std::string> environment(const std::string &preload_path)
{
    std::vector<std::string> env;
    std::string asan_options = "ASAN_OPTIONS=verify_asan_link_order=0";
    for (char **entry = environ; *entry; ++entry) {
        const std::string text = *entry;
        if (text.rfind("LD_PRELOAD=", 0) == 0)
            continue;
        if (text.rfind("ASAN_OPTIONS=", 0) == 0)
            asan_options = text + ":verify_asan_link_order=0";
        else
            env.push_back(text);
    }
    env.push_back("LD_PRELOAD=" + preload_path);
    env.push_back(asan_options);
    return env;
}

// Pointers into `env` for execve, null-terminated.
inline std::vector<char *> pointers(std::vector<std::string> &env)
{
    std::vector<char *> out;
    for (std::string &text : env)
        out.push_back(text.data());
    out.push_back(nullptr);
    return out;
}

} // namespace frozen_storage
