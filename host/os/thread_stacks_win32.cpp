// SPDX-License-Identifier: Apache-2.0
// thread_stacks_win32.cpp - Windows threads keep the system's reservation
// (committed only as used; memory is never locked there).
#include "host/os/thread_stacks.h"

#include <thread>

namespace plc_host {

// Runs each StackThread on a std::thread and ignores the requested stack size, so the default
// stack applies. The handle exists from construction until join() or detach() drops it.
bool thread_stacks_bounded() { return false; }
void bound_thread_stacks() {}

struct StackThread::Handle {
    std::thread thread;
};

StackThread::StackThread(std::size_t, std::function<void()> body) : handle_(std::make_unique<Handle>())
{
    handle_->thread = std::thread(std::move(body));
}

StackThread::StackThread() = default;
// Destroying a handle whose std::thread is still joinable calls std::terminate, so join() or
// detach() must come first, also before move-assigning over it.
StackThread::~StackThread() = default;
StackThread::StackThread(StackThread &&) noexcept = default;
StackThread &StackThread::operator=(StackThread &&) noexcept = default;

bool StackThread::joinable() const { return handle_ != nullptr; }

void StackThread::join()
{
    if (handle_) {
        handle_->thread.join();
        handle_.reset();
    }
}

void StackThread::detach()
{
    if (handle_) {
        handle_->thread.detach();
        handle_.reset();
    }
}

} // namespace plc_host
