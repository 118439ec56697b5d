// SPDX-License-Identifier: Apache-2.0
// session_python_tests.cpp - the session's Python thread, and what reaches
// the front ends when a buffer does not match its layout. The Python
// block's cycle is emulated on the test thread; no timer expiry is fired,
// so the module's own cycle thread stays idle meanwhile.
#include "session_fixture.h"

#include <atomic>
#include <cstring>
#include <filesystem>
#include <thread>

using namespace plc_host;

namespace {

class PythonBlock {
public:
    PythonBlock()
    {
        PYTHON_EVAL_init__(&block_, 0);
        block_.EN.value = 1;
    }
    // Raises TRIGGER with the script (after a cycle with it low).
    void send(const std::string &script)
    {
        block_.TRIGGER.value = 0;
        cycle();
        block_.SCRIPT.value.len = static_cast<uint8_t>(script.size());
        std::memcpy(block_.SCRIPT.value.body, script.data(), script.size());
        block_.TRIGGER.value = 1;
        cycle();
    }
    std::string ask(const std::string &script)
    {
        send(script);
        for (int i = 0; i < 10000; ++i) {
            cycle();
            if (block_.DONE.value)
                return std::string(block_.ANSWER.value.body, block_.ANSWER.value.len);
            std::this_thread::sleep_for(1ms);
        }
        ADD_FAILURE() << "no answer to " << script;
        return {};
    }

private:
    void cycle()
    {
        __retrieve_py_ext();
        PYTHON_EVAL_body__(&block_);
        __publish_py_ext();
    }
    PYTHON_EVAL block_{};
};

} // namespace

// Answers reach the block, every text is traced, and a text still running
// at stop is interrupted so that the stop completes.
TEST_F(SessionOverSim, PythonThreadAnswersAndIsInterruptedAtStop)
{
    SessionConfig c = config();
    std::mutex traced_mutex;
    std::vector<std::pair<std::string, std::string>> traced;
    c.python_trace = [&](const std::string &text, const std::string &answer) {
        std::lock_guard lock(traced_mutex);
        traced.emplace_back(text, answer);
    };
    Session &session = make(std::move(c));
    session.start();
    PythonBlock block;
    EXPECT_EQ(block.ask("6 * 7"), "42");
    const std::string runaway = "open('evaluating', 'w').close()\nwhile True: pass";
    block.send(runaway);
    for (int i = 0; i < 10000 && !std::filesystem::exists("evaluating"); ++i)
        std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(std::filesystem::exists("evaluating"));
    session.stop();
    EXPECT_FALSE(session.python_left_behind());
    std::lock_guard lock(traced_mutex);
    ASSERT_EQ(traced.size(), 2u);
    EXPECT_EQ(traced[0], std::make_pair(std::string("6 * 7"), std::string("42")));
    EXPECT_EQ(traced[1], std::make_pair(runaway, std::string("KeyboardInterrupt")));
}

namespace {

// GetDebugData of the module, reporting one byte more while lying is set.
std::atomic<bool> lying{false};
int get_debug_data_lying(uint32_t *tick, uint32_t *size, void **buffer)
{
    const int result = ::GetDebugData(tick, size, buffer);
    if (result == 0 && *size > 0 && lying.load())
        *size += 1;
    return result;
}

} // namespace

// A buffer that does not match its layout is skipped, said once, and the
// stream goes on with the next one that matches.
TEST_F(SessionOverSim, MismatchedBuffersAreSkippedAndReportedOnce)
{
    SessionConfig c = config();
    c.linked_module->GetDebugData = get_debug_data_lying;
    Session &session = make(std::move(c));
    lease().watch(var("LEVEL"));
    const auto values = session.subscribe(100);
    session.start();
    ASSERT_TRUE(next_buffer(*values));
    lying = true;
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(sim_timer_fire_and_settle(nullptr, 10000));
    for (int i = 0; i < 10000 && session.stats().buffers < 3; ++i)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(values->next(0ms), nullptr) << "nothing decoded while the sizes are wrong";
    lying = false;
    const auto resumed = next_buffer(*values);
    ASSERT_TRUE(resumed);
    EXPECT_EQ(resumed->sequence, 2u);
    const auto said = notices();
    ASSERT_EQ(said.size(), 1u);
    EXPECT_NE(said[0].find("bytes does not match the watched variables; such buffers are skipped"),
              std::string::npos)
        << said[0];
}
