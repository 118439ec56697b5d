// SPDX-License-Identifier: Apache-2.0
// start_gate.h - a one-shot gate on a condition: threads wait at it until
// the test opens it, or the test waits until a thread has reached a point.
// Used instead of spinning on a flag.
#pragma once

#include <condition_variable>
#include <mutex>

class StartGate {
public:
    void open()
    {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            open_ = true;
        }
        opened_.notify_all();
    }
    void wait()
    {
        std::unique_lock<std::mutex> hold(mutex_);
        opened_.wait(hold, [this] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = false;
};
