// SPDX-License-Identifier: Apache-2.0
// python_evaluator_tests.cpp - the host's Python evaluation, on its own and
// through the module's exchange with a real PYTHON_EVAL block.
#include "host/python/python_evaluator.h"

#include "plc_module.h"

#include <gtest/gtest.h>

#include "support/scratch_directory.h"

#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <unistd.h>

using namespace plc_host;
using namespace std::chrono_literals;

namespace {

struct EvalCase {
    const char *text;
    std::string answer;
};

// One namespace for the whole table: later texts use what earlier ones
// defined, and a failing text leaves it usable.
const EvalCase kSequence[] = {
    {"1+2", "3"},
    {"x = 20", "None"},
    {"x * 2", "40"},
    {"def twice(a):\n    return 2 * a\n", "None"},
    {"twice(x)", "40"},
    {"for i in range(3): x += i", "None"},
    {"x", "23"},
    {"'abc'.upper()", "ABC"},
    {"None", "None"},
    {"", "None"},
    {"print('texts print to stderr')", "None"},
    {"1/0", "ZeroDivisionError: division by zero"},
    {"undefined_name", "NameError: name 'undefined_name' is not defined"},
    {"raise SystemExit(3)", "SystemExit: 3"},
    {"import sys; sys.exit()", "SystemExit"},
    {"raise KeyboardInterrupt", "KeyboardInterrupt"},
    {"class Odd:\n    def __str__(self):\n        raise ValueError('no text')\n", "None"},
    {"Odd()", "ValueError: no text"},
    {"x", "23"},
};

TEST(PythonEvaluator, ExpressionsStatementsAndFailuresShareOneNamespace)
{
    PythonEvaluator evaluator;
    for (const auto &c : kSequence)
        EXPECT_EQ(evaluator.evaluate(c.text), c.answer) << c.text;
    const std::string syntax = evaluator.evaluate("def broken(:");
    EXPECT_EQ(syntax.rfind("SyntaxError: ", 0), 0u) << syntax;
}

TEST(PythonEvaluator, SeparateEvaluatorsHaveSeparateNamespaces)
{
    PythonEvaluator first;
    PythonEvaluator second;
    first.evaluate("only_here = 1");
    EXPECT_EQ(first.evaluate("only_here"), "1");
    EXPECT_EQ(second.evaluate("only_here"), "NameError: name 'only_here' is not defined");
}

TEST(PythonEvaluator, InterruptEndsARunawayTextAndNothingElse)
{
    PythonEvaluator evaluator;
    EXPECT_FALSE(evaluator.interrupt()) << "nothing running";
    auto answer = std::async(std::launch::async, [&] { return evaluator.evaluate("while True: pass"); });
    while (answer.wait_for(10ms) != std::future_status::ready)
        evaluator.interrupt();
    EXPECT_EQ(answer.get(), "KeyboardInterrupt");
    EXPECT_EQ(evaluator.evaluate("sum(range(100000))"), "4999950000") << "no interrupt left pending";
}

// The exchange as the program drives it, with the cycle emulated on the
// test thread: the cycle timer is set far off so the module's own cycle
// thread never runs a cycle while the test does.
class HostPythonThread : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(scratch_.enter());
        common_ticktime__ = 3600ull * 1000000000ull;
        ASSERT_EQ(startPLC(0, nullptr), 0);
        started_ = true;
        python_ = std::thread([this] { evaluated_ = run_python_loop(PythonIterator, evaluator_); });
        PYTHON_EVAL_init__(&block_, 0);
        block_.EN.value = 1;
    }
    void TearDown() override
    {
        if (started_)
            stopPLC();
        if (python_.joinable())
            python_.join();
        scratch_.leave();
    }
    void cycle()
    {
        __retrieve_py_ext();
        PYTHON_EVAL_body__(&block_);
        __publish_py_ext();
    }
    // Raises TRIGGER with the script and cycles until the answer is in.
    std::string ask(const std::string &script)
    {
        block_.TRIGGER.value = 0;
        cycle();
        block_.SCRIPT.value.len = static_cast<uint8_t>(script.size());
        std::memcpy(block_.SCRIPT.value.body, script.data(), script.size());
        block_.TRIGGER.value = 1;
        const auto give_up = std::chrono::steady_clock::now() + 10s;
        do {
            cycle();
            if (block_.DONE.value)
                return std::string(block_.ANSWER.value.body, block_.ANSWER.value.len);
            std::this_thread::sleep_for(1ms);
        } while (std::chrono::steady_clock::now() < give_up);
        ADD_FAILURE() << "no answer to " << script;
        return {};
    }

    ScratchDirectory scratch_;
    bool started_ = false;
    PythonEvaluator evaluator_;
    std::thread python_;
    unsigned evaluated_ = 0;
    PYTHON_EVAL block_{};
};

TEST_F(HostPythonThread, AnswersReachTheBlock)
{
    for (const auto &c : kSequence)
        EXPECT_EQ(ask(c.text), c.answer) << c.text;
    // Answers longer than a string value are cut to its 126 characters.
    EXPECT_EQ(ask("'a' * 200"), std::string(126, 'a'));
    // A script of the full 126 characters reaches Python exactly.
    const std::string full = "'" + std::string(124, 'z') + "'";
    ASSERT_EQ(full.size(), 126u);
    EXPECT_EQ(ask(full), std::string(124, 'z'));
}

TEST_F(HostPythonThread, StopEndsThePythonThread)
{
    EXPECT_EQ(ask("1"), "1");
    stopPLC();
    started_ = false;
    python_.join();
    EXPECT_EQ(evaluated_, 1u);
}

} // namespace
