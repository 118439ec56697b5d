// SPDX-License-Identifier: Apache-2.0
// subscriptions.cpp - bounded, drop-oldest snapshot queues for front ends.
#include "host/session/subscriptions.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace plc_host {

// Hands each published snapshot to every live queue, where a front end collects it with next(). A
// queue is a ring: oldest_ marks the next entry to take and count_ how many follow. The list holds
// weak references, so the front end's pointer alone keeps its queue alive.
SubscriptionQueue::SubscriptionQueue(std::size_t capacity) : slots_(capacity) {}

SnapshotPtr SubscriptionQueue::next(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(mutex_);
    ready_.wait_for(lock, timeout, [this] { return count_ > 0 || stopped_; });
    // Tests the count, not stopped_, so a closed queue still drains. A timeout returns nullptr
    // too; stopped() tells the two apart.
    if (count_ == 0)
        return nullptr;
    SnapshotPtr taken = std::move(slots_[oldest_]);
    oldest_ = (oldest_ + 1) % slots_.size();
    --count_;
    return taken;
}

uint64_t SubscriptionQueue::missed() const
{
    std::lock_guard lock(mutex_);
    return missed_;
}

bool SubscriptionQueue::stopped() const
{
    std::lock_guard lock(mutex_);
    return stopped_;
}

void SubscriptionQueue::push(const SnapshotPtr &snapshot)
{
    SnapshotPtr dropped; // released after the lock, should it be the last reference
    {
        std::lock_guard lock(mutex_);
        if (stopped_)
            return;
        // With 3 slots, all full and oldest_ at 2, slot 2 is emptied, oldest_ wraps to 0 and the
        // new entry goes to (0 + 2) % 3 = 2.
        if (count_ == slots_.size()) {
            dropped = std::move(slots_[oldest_]);
            oldest_ = (oldest_ + 1) % slots_.size();
            --count_;
            ++missed_;
        }
        slots_[(oldest_ + count_) % slots_.size()] = snapshot;
        ++count_;
    }
    ready_.notify_one();
}

void SubscriptionQueue::close()
{
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
    }
    ready_.notify_all();
}

std::shared_ptr<Subscription> SubscriberList::add(std::size_t capacity)
{
    if (capacity == 0)
        throw std::invalid_argument("a subscription needs room for at least one snapshot");
    auto queue = std::make_shared<SubscriptionQueue>(capacity);
    std::lock_guard lock(mutex_);
    // Checked under the lock close_all() takes, so no queue can slip in unclosed; a late
    // subscriber gets a stopped queue, not null.
    if (closed_)
        queue->close();
    else
        queues_.push_back(queue);
    return queue;
}

void SubscriberList::publish(const SnapshotPtr &snapshot)
{
    std::lock_guard lock(mutex_);
    bool any_dropped = false;
    for (const auto &weak : queues_) {
        if (const auto queue = weak.lock())
            queue->push(snapshot);
        else
            any_dropped = true;
    }
    // Erased after the loop, since erasing inside it would invalidate its iterators.
    if (any_dropped)
        std::erase_if(queues_, [](const auto &weak) { return weak.expired(); });
}

void SubscriberList::close_all()
{
    std::lock_guard lock(mutex_);
    closed_ = true;
    for (const auto &weak : queues_)
        if (const auto queue = weak.lock())
            queue->close();
    queues_.clear();
}

} // namespace plc_host
