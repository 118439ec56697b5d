// SPDX-License-Identifier: Apache-2.0
// thread_stacks.h - a bounded stack for every thread plc-host starts.
//
// Threads get the system's default stack reservation (often 8 MiB) unless
// told otherwise, and with --lock-memory every reserved page is locked and
// resident. bound_thread_stacks() makes kThreadStackBytes the default for
// every thread created after it (the module's cycle thread, the reader, the
// front ends' threads); the HTTP library sets its own workers' stacks. The
// Python thread, which runs texts of any depth, gets kPythonStackBytes of its
// own through StackThread.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace plc_host {

constexpr std::size_t kThreadStackBytes = 256 * 1024;
constexpr std::size_t kPythonStackBytes = 4 * 1024 * 1024;

// Call once, before any thread starts. Does nothing where the system has no
// such default (the threads there keep its own) and in sanitizer builds.
void bound_thread_stacks();
bool thread_stacks_bounded();   // whether bound_thread_stacks() does anything here

// A thread with a stack of the given size (where the system lets one
// choose; elsewhere its default).
class StackThread {
public:
    StackThread();
    // Throws std::system_error when the thread cannot be created.
    StackThread(std::size_t stack_bytes, std::function<void()> body);
    ~StackThread();                 // the thread must be joined or detached
    StackThread(StackThread &&) noexcept;
    StackThread &operator=(StackThread &&) noexcept;
    bool joinable() const;
    void join();
    void detach();

private:
    struct Handle;
    std::unique_ptr<Handle> handle_;
};

} // namespace plc_host
