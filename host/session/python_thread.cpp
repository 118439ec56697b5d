// SPDX-License-Identifier: Apache-2.0
// python_thread.cpp - the Python thread of a session.
#include "host/session/python_thread.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace plc_host {

// Serves the module's Python texts on one thread, through the embedded evaluator or, when none
// could be made, with a fixed error answer. The thread works only on a Shared block that it
// co-owns, so the block survives an abandoned thread's PythonThread object. Its mutex guards the
// evaluator pointer and the done flag, through which finish() interrupts a running text and learns
// that serving has ended. When finish() returns false the owner calls abandon(), or else the
// destructor blocks in join().
struct PythonThread::Shared {
    PythonIteratorFn iterate = nullptr;
    Notice notice;
    PythonTrace trace;
    std::mutex mutex;
    std::condition_variable ended;
    PythonEvaluator *evaluator = nullptr;  // while one runs
    bool done = false;
};

PythonThread::PythonThread(PythonIteratorFn iterate, Notice notice, PythonTrace trace)
    : shared_(std::make_shared<Shared>())
{
    shared_->iterate = iterate;
    shared_->notice = std::move(notice);
    shared_->trace = std::move(trace);
    thread_ = StackThread(kPythonStackBytes, [shared = shared_] { serve(shared); });
}

PythonThread::~PythonThread()
{
    if (thread_.joinable())
        thread_.join();
}

void PythonThread::serve(const std::shared_ptr<Shared> &shared)
{
    std::unique_ptr<PythonEvaluator> evaluator;
    try {
        evaluator = std::make_unique<PythonEvaluator>();
    } catch (const std::exception &e) {
        if (shared->notice)
            shared->notice(std::string("Python is unavailable (") + e.what() + "); Python texts get an error answer");
    }
    if (evaluator) {
        {
            std::lock_guard lock(shared->mutex);
            shared->evaluator = evaluator.get();
        }
        run_python_loop(shared->iterate, *evaluator, shared->trace);
        std::lock_guard lock(shared->mutex);
        // Withdrawn before the evaluator is destroyed below; finish() interrupts under the same
        // mutex, so it cannot reach a dead one.
        shared->evaluator = nullptr;
    } else {
        const char *answer = nullptr;
        void *requester = nullptr;
        while (shared->iterate(answer, &requester))
            answer = "RuntimeError: Python is unavailable in this host";
    }
    evaluator.reset();
    {
        std::lock_guard lock(shared->mutex);
        shared->done = true;
    }
    shared->ended.notify_all();
}

bool PythonThread::finish(std::chrono::milliseconds patience)
{
    using Clock = std::chrono::steady_clock;
    const auto give_up = Clock::now() + patience;
    // With the default 3 s patience the first interrupt comes after about 500 ms, later ones at
    // least 200 ms apart, since a single interrupt may not end the text.
    auto next_interrupt = Clock::now() + std::chrono::milliseconds(500);
    std::unique_lock lock(shared_->mutex);
    while (!shared_->done) {
        const auto now = Clock::now();
        if (now >= give_up)
            return false;
        if (now >= next_interrupt) {
            if (shared_->evaluator)
                shared_->evaluator->interrupt();
            next_interrupt = now + std::chrono::milliseconds(200);
        }
        shared_->ended.wait_until(lock, std::min(give_up, next_interrupt));
    }
    lock.unlock();
    thread_.join();
    return true;
}

void PythonThread::abandon()
{
    if (thread_.joinable())
        thread_.detach();
}

} // namespace plc_host
