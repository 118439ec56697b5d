// SPDX-License-Identifier: Apache-2.0
// python_host.h - a host Python thread and a cycle driver for the exchange
// tests.
//
// PythonHost loops on PythonIterator the way a runtime host does: it records
// each text it is handed (and the requester's id), works out an answer with
// a function the test gives, and delivers it with its next call. Answers can
// be held back, so that a request stays "at host" while the test runs
// cycles. BridgeWithSemaphoresAndHostThread creates the two Python semaphores that startPLC
// would create, opens the exchange and runs cycles (retrieve, bodies,
// publish) on the test thread, so no cycle thread is involved.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "application/cells.h"
#include "platform/platform.h"
#include "plc_module.h"
#include "python_bridge/py_ext.h"

namespace python_test {

constexpr auto failure_guard = std::chrono::seconds(20);

// Wait for a condition that another thread makes true; false on time-out.
inline bool wait_until(const std::function<bool()> &condition)
{
    auto deadline = std::chrono::steady_clock::now() + failure_guard;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

inline int32_t req_state(const PYTHON_EVAL &block) { return PLC_GET(block.REQ_STATE); }

inline bool wait_for_state(const PYTHON_EVAL &block, int32_t state)
{
    return wait_until([&] { return req_state(block) == state; });
}

inline PLC_STRING make_string(const std::string &text)
{
    PLC_STRING value{};
    value.len = static_cast<uint8_t>(text.size());
    std::memcpy(value.body, text.data(), text.size());
    return value;
}

inline std::string text_of(const PLC_STRING_CELL &cell)
{
    PLC_STRING value = PLC_GET(cell);
    return std::string(value.body, value.len);
}

inline void set_text(PLC_STRING_CELL &cell, const std::string &text) { plc_value_store(cell.value, make_string(text)); }

class PythonHost {
public:
    // The answer for a text; nullopt answers with a null pointer.
    using Evaluate = std::function<std::optional<std::string>(const std::string &)>;

    PythonHost() = default;
    ~PythonHost() { join(); }

    // Before start: how texts are answered ("=" and the text by default).
    void set_evaluate(Evaluate evaluate) { evaluate_ = std::move(evaluate); }

    void start()
    {
        ended_ = ended_promise_.get_future();
        thread_ = std::thread([this] { loop(); });
    }

    // Answer at most `count` texts in all (answers are unlimited by default).
    void allow_answers(size_t count)
    {
        std::lock_guard<std::mutex> hold(mutex_);
        allowed_ = count;
        changed_.notify_all();
    }

    size_t request_count()
    {
        std::lock_guard<std::mutex> hold(mutex_);
        return texts_.size();
    }
    std::vector<std::string> texts()
    {
        std::lock_guard<std::mutex> hold(mutex_);
        return texts_;
    }
    std::vector<void *> ids()
    {
        std::lock_guard<std::mutex> hold(mutex_);
        return ids_;
    }

    // True once PythonIterator has returned null and the loop ended.
    bool wait_ended() { return thread_.joinable() && ended_.wait_for(failure_guard) == std::future_status::ready; }
    bool ended() { return thread_.joinable() && ended_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }

    void join()
    {
        if (thread_.joinable())
            thread_.join();
    }

private:
    void loop()
    {
        std::optional<std::string> answer;
        for (;;) {
            void *id = nullptr;
            const char *text = PythonIterator(answer ? answer->c_str() : nullptr, &id);
            if (text == nullptr)
                break;
            std::string received(text);
            size_t number;
            {
                std::unique_lock<std::mutex> hold(mutex_);
                texts_.push_back(received);
                ids_.push_back(id);
                number = texts_.size();
                changed_.wait(hold, [&] { return allowed_ >= number || released_; });
                if (released_ && allowed_ < number)
                    break;
            }
            answer = evaluate_(received);
        }
        ended_promise_.set_value();
    }

    friend class BridgeWithSemaphoresAndHostThread;
    // Let a held-back answer loop go so that the thread can end.
    void release()
    {
        std::lock_guard<std::mutex> hold(mutex_);
        released_ = true;
        changed_.notify_all();
    }

    Evaluate evaluate_ = [](const std::string &text) { return std::optional<std::string>("=" + text); };
    std::thread thread_;
    std::promise<void> ended_promise_;
    std::future<void> ended_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> texts_;
    std::vector<void *> ids_;
    size_t allowed_ = static_cast<size_t>(-1);
    bool released_ = false;
};

// The bridge initialised over fresh semaphores, and a host thread that
// answers its requests once a test starts it.
class BridgeWithSemaphoresAndHostThread : public ::testing::Test {
protected:
    void SetUp() override
    {
        python_sem = plat_sem_create(1);
        python_wait_sem = plat_sem_create(0);
        ASSERT_NE(python_sem, nullptr);
        ASSERT_NE(python_wait_sem, nullptr);
        ASSERT_EQ(__init_py_ext(0, nullptr), 0);
    }

    void TearDown() override
    {
        // Close the exchange so that a host thread still waiting returns;
        // closing the semaphores frees one stuck anywhere else.
        __cleanup_py_ext();
        if (host_started_) {
            host.release();
            if (!host.wait_ended())
                ADD_FAILURE() << "host thread did not end after __cleanup_py_ext";
        }
        plat_sem_close(python_wait_sem);
        plat_sem_close(python_sem);
        host.join();
        python_wait_sem = nullptr;
        python_sem = nullptr;
    }

    void start_host()
    {
        host_started_ = true;
        host.start();
    }

    // One cycle that gets the Python lock: the Python input hook, the
    // bodies, the Python output hook. The host thread holds the lock for a
    // moment in each of its calls; a cycle meeting that moment would only
    // capture, so the input hook is tried again (it changes nothing when the
    // lock is not free) until it gets the lock.
    template <class... Bodies>
    void cycle(Bodies &&...bodies)
    {
        bool locked = wait_until([] {
            __retrieve_py_ext();
            return (relaxed_load(PythonState) & PYTHON_LOCKED) != 0;
        });
        EXPECT_TRUE(locked) << "the host thread kept the Python lock";
        (bodies(), ...);
        __publish_py_ext();
    }

    // One cycle whose lock try fails, because the test holds the lock.
    template <class... Bodies>
    void cycle_without_lock(Bodies &&...bodies)
    {
        __retrieve_py_ext();
        EXPECT_EQ(relaxed_load(PythonState) & PYTHON_LOCKED, 0u);
        (bodies(), ...);
        __publish_py_ext();
    }

    static void eval(PYTHON_EVAL &block) { PYTHON_EVAL_body__(&block); }
    static void poll(PYTHON_POLL &block) { PYTHON_POLL_body__(&block); }

    static PYTHON_EVAL *slot() { return relaxed_load(EvalFBs[0]); }

    PythonHost host;
    bool host_started_ = false;
};

} // namespace python_test
