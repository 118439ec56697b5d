// session_fixture.h - a Session over the module built on the simulated
// platform, in a fresh scratch directory; the tests fire the cycles.
#pragma once

#include "host/linked_module.h"
#include "host/session.h"
#include "platform/sim_control.h"
#include "support/scratch_directory.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

using namespace std::chrono_literals;

class SessionOverSim : public InScratchDirectory {
protected:
    void SetUp() override
    {
        sim_reset();
        InScratchDirectory::SetUp();
    }
    void TearDown() override
    {
        session_.reset();
        sim_reset();
        InScratchDirectory::TearDown();
    }

    plc_host::SessionConfig config()
    {
        plc_host::SessionConfig c;
        c.linked_module = plc_host::linked_module_api();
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
        session_ = std::make_unique<plc_host::Session>(std::move(c));
        return *session_;
    }
    plc_host::Session &make() { return make(config()); }
    const plc_host::Variable &var(const char *name) { return session_->lookup(name); }

    // Fires cycles until the subscription delivers a snapshot. A cycle that
    // found the buffer still held packs nothing, so a short wait without a
    // snapshot just fires the next one. nullptr after `cycles` cycles.
    static plc_host::SnapshotPtr next_buffer(plc_host::Subscription &from, int cycles = 200)
    {
        for (int i = 0; i < cycles; ++i) {
            if (!sim_timer_fire_and_settle(nullptr, 10000))
                return nullptr;
            if (auto snapshot = from.next(100ms))
                return snapshot;
        }
        return nullptr;
    }
    // Snapshots until one satisfies the condition (nullptr if none does).
    static plc_host::SnapshotPtr buffer_where(plc_host::Subscription &from,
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
    std::mutex notices_mutex_;
    std::vector<std::string> notices_;
};
