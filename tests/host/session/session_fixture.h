// SPDX-License-Identifier: Apache-2.0
// session_fixture.h - a Session over the module built on the simulated
// platform, in a fresh scratch directory; the tests fire the cycles.
#pragma once

#include "host/session/linked_module.h"
#include "host/session/session.h"
#include "platform/sim_control.h"
#include "support/scratch_directory.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

using namespace std::chrono_literals;

// FreeDebugData of the module, counted, so that a test fires the next cycle
// only once the reader has handed the buffer back: that cycle then packs.
inline std::mutex freed_mutex;
inline std::condition_variable freed_changed;
inline uint64_t buffers_freed = 0;
inline uint32_t free_debug_data_counted()
{
    const uint32_t result = ::FreeDebugData();
    {
        std::lock_guard lock(freed_mutex);
        ++buffers_freed;
    }
    freed_changed.notify_all();
    return result;
}

class SessionOverSim : public InScratchDirectory {
protected:
    void SetUp() override
    {
        sim_reset();
        {
            std::lock_guard lock(freed_mutex);
            buffers_freed = 0;
        }
        InScratchDirectory::SetUp();
    }
    void TearDown() override
    {
        lease_.reset();
        session_.reset();
        sim_reset();
        InScratchDirectory::TearDown();
    }

    plc_host::SessionConfig config()
    {
        plc_host::SessionConfig c;
        c.linked_module = plc_host::linked_module_api();
        c.linked_module->FreeDebugData = free_debug_data_counted;
        c.vars_path = PLC_TEST_VARIABLE_LIST;
        c.cold = true;
        c.notice = [this](const std::string &message) {
            std::lock_guard lock(notices_mutex_);
            notices_.push_back(message);
        };
        return c;
    }
    plc_host::Session &make(plc_host::SessionConfig c)
    {
        lease_.reset();
        session_.reset();
        {
            // The count the reader's buffers are compared with starts again
            // with the new session's statistics.
            std::lock_guard lock(freed_mutex);
            buffers_freed = 0;
        }
        session_ = std::make_unique<plc_host::Session>(std::move(c));
        return *session_;
    }
    plc_host::Session &make() { return make(config()); }
    const plc_host::Variable &var(const char *name) { return session_->lookup(name); }
    // The tests' own watch set (opened on first use, ended before the session).
    plc_host::WatchLease &lease()
    {
        if (!lease_)
            lease_ = session_->open_lease("test");
        return *lease_;
    }
    // One change set of (name, value text) pairs by the owner "test".
    void change(plc_host::ChangeKind kind, const std::vector<std::pair<std::string, std::string>> &pairs)
    {
        session_->apply(kind, session_->parse_changes(pairs), "test");
    }
    void force(const plc_host::Variable &v, const std::string &text) { change(plc_host::ChangeKind::Force, {{v.name, text}}); }

    // Waits until the reader has freed every buffer it received: it frees a
    // buffer only after handing its snapshot to every subscription.
    bool reader_handed_back_every_buffer()
    {
        std::unique_lock lock(freed_mutex);
        return freed_changed.wait_for(lock, 10s, [this] { return buffers_freed >= session_->stats().buffers; });
    }
    // Once the reader has handed back every buffer it received, fires one
    // cycle, which therefore packs a buffer, and takes the snapshot of it
    // (nullptr when none comes: a bug, or a buffer that did not decode).
    plc_host::SnapshotPtr next_buffer(plc_host::Subscription &from)
    {
        if (!reader_handed_back_every_buffer())
            return nullptr;
        if (!sim_timer_fire_and_settle(nullptr, 10000))
            return nullptr;
        return from.next(10s);
    }
    // Snapshots until one satisfies the condition (nullptr if none does).
    plc_host::SnapshotPtr buffer_where(plc_host::Subscription &from,
                                              const std::function<bool(const plc_host::ValueSnapshot &)> &condition)
    {
        for (int i = 0; i < 50; ++i) {
            auto snapshot = next_buffer(from);
            if (!snapshot || condition(*snapshot))
                return snapshot;
        }
        return nullptr;
    }

    std::vector<std::string> notices()
    {
        std::lock_guard lock(notices_mutex_);
        return notices_;
    }

    std::unique_ptr<plc_host::Session> session_;
    std::unique_ptr<plc_host::WatchLease> lease_;
    std::mutex notices_mutex_;
    std::vector<std::string> notices_;
};
