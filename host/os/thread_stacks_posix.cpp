// SPDX-License-Identifier: Apache-2.0
// thread_stacks_posix.cpp - stack sizes through the thread attributes.
#include "host/os/thread_stacks.h"

#include <pthread.h>

#include <cerrno>
#include <system_error>

// The sanitizers run threads on stacks of their own making and need more
// room: their builds keep the system's default.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define PLC_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
#define PLC_SANITIZED 1
#endif
#endif

namespace plc_host {

// Tests the same condition as bound_thread_stacks(); change both together.
bool thread_stacks_bounded()
{
#if defined(__GLIBC__) && !defined(PLC_SANITIZED)
    return true;
#else
    return false;
#endif
}

// Sets the process-wide default through a glibc extension, which threads created without
// attributes of their own pick up. If a step fails, the old default stays.
void bound_thread_stacks()
{
#if defined(__GLIBC__) && !defined(PLC_SANITIZED)
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0)
        return;
    if (pthread_attr_setstacksize(&attr, kThreadStackBytes) == 0)
        pthread_setattr_default_np(&attr);
    pthread_attr_destroy(&attr);
#endif
}

// Exists only while there is a thread to join or detach, so a null handle_ means not joinable.
struct StackThread::Handle {
    pthread_t thread{};
};

namespace {

void *run_body(void *handle)
{
    // The thread owns its body: the StackThread may be gone (detached).
    const std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()> *>(handle));
    (*body)();
    return nullptr;
}

} // namespace

StackThread::StackThread(std::size_t stack_bytes, std::function<void()> body) : handle_(std::make_unique<Handle>())
{
    pthread_attr_t attr;
    int error = pthread_attr_init(&attr);
    if (error == 0) {
        pthread_attr_setstacksize(&attr, stack_bytes);
        // On the heap because pthread_create passes one pointer and the body must outlive this
        // call. run_body frees it; if no thread was created, nobody else would, so it is deleted
        // here.
        auto *owned = new std::function<void()>(std::move(body));
        error = pthread_create(&handle_->thread, &attr, run_body, owned);
        if (error != 0)
            delete owned;
        pthread_attr_destroy(&attr);
    }
    // The pthread calls return their error number instead of setting errno, so it goes straight
    // into the exception.
    if (error != 0) {
        handle_.reset();
        throw std::system_error(error, std::generic_category(), "cannot start a thread");
    }
}

// Defaulted here rather than in the header because unique_ptr needs the complete Handle to delete
// it.
StackThread::StackThread() = default;
StackThread::~StackThread() = default;
StackThread::StackThread(StackThread &&) noexcept = default;
StackThread &StackThread::operator=(StackThread &&) noexcept = default;

bool StackThread::joinable() const { return handle_ != nullptr; }

// Dropping the handle makes a second join() or a later detach() do nothing; joining the same
// pthread_t twice would be undefined.
void StackThread::join()
{
    if (handle_) {
        pthread_join(handle_->thread, nullptr);
        handle_.reset();
    }
}

void StackThread::detach()
{
    if (handle_) {
        pthread_detach(handle_->thread);
        handle_.reset();
    }
}

} // namespace plc_host
