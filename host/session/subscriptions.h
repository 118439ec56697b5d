// SPDX-License-Identifier: Apache-2.0
// subscriptions.h - the bounded queues through which decoded debug buffers
// reach the front ends.
//
// Each queue has a fixed number of slots, allocated when a front end
// subscribes. The debug reader pushes a shared snapshot into every queue
// under that queue's short lock and never waits for a front end: when a
// queue is full its oldest entry is dropped and counted as missed. Front
// ends wait in next() on a condition variable.
#pragma once

#include "host/session/session.h"

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace plc_host {

class SubscriptionQueue final : public Subscription {
public:
    explicit SubscriptionQueue(std::size_t capacity);

    // Entries still queued are handed out after the stop, then nullptr.
    SnapshotPtr next(std::chrono::milliseconds timeout) override;
    uint64_t missed() const override;
    bool stopped() const override;

    // Debug reader: never waits beyond the queue's short lock.
    void push(const SnapshotPtr &snapshot);
    void close();

private:
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::vector<SnapshotPtr> slots_;
    std::size_t oldest_ = 0;
    std::size_t count_ = 0;
    uint64_t missed_ = 0;
    bool stopped_ = false;
};

// Every live subscription of a session. A subscription its front end has
// dropped is forgotten at the next push.
class SubscriberList {
public:
    // Throws std::invalid_argument for a capacity of 0.
    std::shared_ptr<Subscription> add(std::size_t capacity);
    void publish(const SnapshotPtr &snapshot);
    // The session has stopped: every queue, and every later one, reports it.
    void close_all();

private:
    std::mutex mutex_;
    std::vector<std::weak_ptr<SubscriptionQueue>> queues_;
    bool closed_ = false;
};

} // namespace plc_host
