// SPDX-License-Identifier: Apache-2.0
// py_ext_test.cpp - the Python request exchange between blocks evaluated in
// cycles run by the test and a real host thread looping on PythonIterator.
#include "module/python_bridge/python_host.h"

namespace python_test {
namespace {

class PythonExchange : public BridgeWithSemaphoresAndHostThread {
protected:
    void SetUp() override
    {
        BridgeWithSemaphoresAndHostThread::SetUp();
        PYTHON_EVAL_init__(&a, 0);
        PYTHON_EVAL_init__(&b, 0);
    }

    PYTHON_EVAL a{};
    PYTHON_EVAL b{};
};

TEST_F(PythonExchange, EvalWithTriggerHeldMakesExactlyOneRequest)
{
    start_host();
    set_text(a.SCRIPT, "1+1");
    PLC_SET(a.TRIGGER, 1);

    cycle([&] {
        eval(a);
        EXPECT_EQ(slot(), &a) << "queued in the capture cycle itself";
    });
    EXPECT_FALSE(PLC_GET(a.DONE));
    ASSERT_TRUE(wait_for_state(a, PYTHON_REQ_ANSWERED));

    cycle([&] { eval(a); });
    EXPECT_TRUE(PLC_GET(a.DONE));
    EXPECT_EQ(text_of(a.ANSWER), "=1+1");
    EXPECT_FALSE(PLC_GET(a.CAPTURED));

    for (int i = 0; i < 5; ++i)
        cycle([&] { eval(a); });
    EXPECT_EQ(req_state(a), PYTHON_REQ_IDLE);
    EXPECT_EQ(slot(), nullptr);
    EXPECT_TRUE(PLC_GET(a.DONE)) << "DONE stays TRUE while TRIGGER stays TRUE";
    EXPECT_EQ(host.request_count(), 1u);

    // A second request needs TRIGGER to fall and rise again.
    PLC_SET(a.TRIGGER, 0);
    cycle([&] { eval(a); });
    EXPECT_FALSE(PLC_GET(a.DONE));
    set_text(a.SCRIPT, "2+2");
    PLC_SET(a.TRIGGER, 1);
    cycle([&] { eval(a); });
    ASSERT_TRUE(wait_for_state(a, PYTHON_REQ_ANSWERED));
    cycle([&] { eval(a); });
    EXPECT_EQ(text_of(a.ANSWER), "=2+2");
    EXPECT_EQ(host.texts(), (std::vector<std::string>{"1+1", "2+2"}));
    EXPECT_EQ(host.ids(), (std::vector<void *>{&a, &a}));
}

TEST_F(PythonExchange, EvalRisingEdgeWhileRequestIsOutIsLost)
{
    host.allow_answers(0);
    start_host();
    set_text(a.SCRIPT, "first");
    PLC_SET(a.TRIGGER, 1);
    cycle([&] { eval(a); });
    ASSERT_TRUE(wait_for_state(a, PYTHON_REQ_AT_HOST));

    set_text(a.SCRIPT, "second");
    PLC_SET(a.TRIGGER, 0);
    cycle([&] { eval(a); });
    PLC_SET(a.TRIGGER, 1);
    cycle([&] { eval(a); });
    EXPECT_EQ(text_of(a.CAPTURED_SCRIPT), "first") << "nothing is captured while a request is out";

    host.allow_answers(1);
    ASSERT_TRUE(wait_for_state(a, PYTHON_REQ_ANSWERED));
    for (int i = 0; i < 5; ++i)
        cycle([&] { eval(a); });
    EXPECT_EQ(text_of(a.ANSWER), "=first");
    EXPECT_EQ(req_state(a), PYTHON_REQ_IDLE) << "the edge is not postponed";
    EXPECT_EQ(host.request_count(), 1u);
}

TEST_F(PythonExchange, PollQueuesAgainInTheEvaluationThatTakesOverAnAnswer)
{
    host.allow_answers(0);
    start_host();
    set_text(a.SCRIPT, "s1");
    PLC_SET(a.TRIGGER, 1);

    cycle([&] {
        poll(a);
        EXPECT_EQ(req_state(a), PYTHON_REQ_QUEUED);
    });
    EXPECT_FALSE(PLC_GET(a.CAPTURED)) << "released at queueing";

    // The next text is captured while the first request is out.
    set_text(a.SCRIPT, "s2");
    cycle([&] { poll(a); });
    EXPECT_TRUE(PLC_GET(a.CAPTURED));
    EXPECT_FALSE(PLC_GET(a.DONE));
    host.allow_answers(1);
    ASSERT_TRUE(wait_for_state(a, PYTHON_REQ_ANSWERED));

    set_text(a.SCRIPT, "s3");
    cycle([&] {
        poll(a);
        EXPECT_EQ(req_state(a), PYTHON_REQ_QUEUED) << "queued in the same evaluation";
        EXPECT_EQ(slot(), &a);
    });
    EXPECT_TRUE(PLC_GET(a.DONE));
    EXPECT_EQ(text_of(a.ANSWER), "=s1");

    ASSERT_TRUE(wait_for_state(a, PYTHON_REQ_AT_HOST));
    cycle([&] { poll(a); });
    EXPECT_FALSE(PLC_GET(a.DONE)) << "TRUE for exactly the evaluation that took the answer";

    host.allow_answers(2);
    ASSERT_TRUE(wait_for_state(a, PYTHON_REQ_ANSWERED));
    cycle([&] { poll(a); });
    EXPECT_TRUE(PLC_GET(a.DONE));
    EXPECT_EQ(text_of(a.ANSWER), "=s2");
    ASSERT_TRUE(wait_until([&] { return host.request_count() == 3; }));
    EXPECT_EQ(host.texts(), (std::vector<std::string>{"s1", "s2", "s3"}));
}

TEST_F(PythonExchange, AnswersAreCutToAStringValue)
{
    const std::string long_answer(200, 'a');
    host.set_evaluate([&](const std::string &text) -> std::optional<std::string> {
        if (text == "null")
            return std::nullopt;
        if (text == "long")
            return long_answer;
        if (text == "empty")
            return std::string();
        return "=" + text;
    });
    start_host();

    struct Case {
        const char *script;
        std::string answer;
    } cases[] = {
        {"long", long_answer.substr(0, PLC_STRING_CHARS)},
        {"short", "=short"},
        {"null", ""},
        {"empty", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.script);
        set_text(a.SCRIPT, c.script);
        set_text(a.ANSWER, "stale");
        PLC_SET(a.TRIGGER, 0);
        cycle([&] { eval(a); });
        PLC_SET(a.TRIGGER, 1);
        cycle([&] { eval(a); });
        ASSERT_TRUE(wait_for_state(a, PYTHON_REQ_ANSWERED));
        cycle([&] { eval(a); });
        EXPECT_TRUE(PLC_GET(a.DONE));
        EXPECT_EQ(PLC_GET(a.ANSWER).len, c.answer.size());
        EXPECT_EQ(text_of(a.ANSWER), c.answer);
    }
}

TEST_F(PythonExchange, CycleWithoutTheLockOnlyCaptures)
{
    start_host();
    set_text(a.SCRIPT, "a");
    PLC_SET(a.TRIGGER, 1);
    cycle([&] { eval(a); });
    ASSERT_TRUE(wait_for_state(a, PYTHON_REQ_ANSWERED));

    // The host holds the lock for this cycle (this thread plays the host).
    LockPython();
    set_text(b.SCRIPT, "b");
    PLC_SET(b.TRIGGER, 1);
    cycle_without_lock([&] { eval(a); }, [&] { eval(b); });
    EXPECT_EQ(req_state(a), PYTHON_REQ_ANSWERED);
    EXPECT_FALSE(PLC_GET(a.DONE));
    EXPECT_EQ(text_of(a.ANSWER), "");
    EXPECT_TRUE(PLC_GET(b.CAPTURED)) << "the rising edge is still captured";
    EXPECT_EQ(text_of(b.CAPTURED_SCRIPT), "b");
    EXPECT_EQ(req_state(b), PYTHON_REQ_IDLE);
    EXPECT_EQ(slot(), nullptr);
    UnLockPython();

    cycle([&] { eval(a); }, [&] {
        eval(b);
        EXPECT_EQ(req_state(b), PYTHON_REQ_QUEUED) << "queued in the next cycle with the lock";
    });
    EXPECT_EQ(text_of(a.ANSWER), "=a");
    ASSERT_TRUE(wait_for_state(b, PYTHON_REQ_ANSWERED));
    cycle([&] { eval(a); }, [&] { eval(b); });
    EXPECT_EQ(text_of(b.ANSWER), "=b");
}

TEST_F(PythonExchange, StopWhileTheHostWaitsEndsItsLoop)
{
    start_host();
    PLC_SET(a.TRIGGER, 1);
    cycle([&] { eval(a); });
    // Answered: the host thread has delivered and gone on to wait for more.
    ASSERT_TRUE(wait_for_state(a, PYTHON_REQ_ANSWERED));
    EXPECT_FALSE(host.ended());

    __cleanup_py_ext();
    EXPECT_TRUE(host.wait_ended());
    void *id = &id;
    EXPECT_EQ(PythonIterator("late", &id), nullptr) << "closed at entry";
    EXPECT_EQ(id, &id);
}

TEST_F(PythonExchange, TwoEvalBlocksActiveAtOnceAreBothAnswered)
{
    start_host();
    set_text(a.SCRIPT, "from a");
    set_text(b.SCRIPT, "from b");
    PLC_SET(a.TRIGGER, 1);
    PLC_SET(b.TRIGGER, 1);

    cycle([&] { eval(a); }, [&] {
        eval(b);
        EXPECT_EQ(slot(), &a);
        EXPECT_EQ(req_state(b), PYTHON_REQ_IDLE) << "b waits for the slot";
    });
    EXPECT_TRUE(PLC_GET(b.CAPTURED)) << "and keeps its capture";

    for (int i = 0; i < 20 && !(PLC_GET(a.DONE) && PLC_GET(b.DONE)); ++i) {
        for (PYTHON_EVAL *block : {&a, &b}) {
            if (req_state(*block) == PYTHON_REQ_QUEUED || req_state(*block) == PYTHON_REQ_AT_HOST) {
                ASSERT_TRUE(wait_for_state(*block, PYTHON_REQ_ANSWERED));
            }
        }
        cycle([&] { eval(a); }, [&] { eval(b); });
    }
    EXPECT_EQ(text_of(a.ANSWER), "=from a");
    EXPECT_EQ(text_of(b.ANSWER), "=from b");
    EXPECT_EQ(host.texts(), (std::vector<std::string>{"from a", "from b"}));
    EXPECT_EQ(host.ids(), (std::vector<void *>{&a, &b}));
}

TEST_F(PythonExchange, TwoPollBlocksTakeTurnsAtTheSlot)
{
    start_host();
    set_text(a.SCRIPT, "a");
    set_text(b.SCRIPT, "b");
    PLC_SET(a.TRIGGER, 1);
    PLC_SET(b.TRIGGER, 1);
    for (int i = 0; i < 12; ++i) {
        cycle([&] { poll(a); }, [&] { poll(b); });
        PYTHON_EVAL *queued = slot();
        if (queued != nullptr) {
            ASSERT_TRUE(wait_for_state(*queued, PYTHON_REQ_ANSWERED));
        }
    }
    size_t from_a = 0, from_b = 0;
    for (const std::string &text : host.texts())
        (text == "a" ? from_a : from_b) += 1;
    // a comes first in every cycle and re-queues at each answer; without
    // turns b would never get the slot.
    EXPECT_GE(from_a, 3u);
    EXPECT_GE(from_b, 3u);
}

TEST_F(PythonExchange, HostGetsExactlyTheTextTerminatedOutsideTheFlagsByte)
{
    std::vector<std::string> scripts = {std::string(125, 'y'), std::string(PLC_STRING_CHARS, 'x'), ""};
    start_host();
    relaxed_store(a.EXCHANGE_TEXT.flags, static_cast<uint8_t>(PLC_FLAG_WATCH | PLC_FLAG_RETAIN));
    for (const std::string &script : scripts) {
        SCOPED_TRACE(script.size());
        set_text(a.SCRIPT, script);
        PLC_SET(a.TRIGGER, 0);
        cycle([&] { eval(a); });
        PLC_SET(a.TRIGGER, 1);
        cycle([&] { eval(a); });
        ASSERT_TRUE(wait_for_state(a, PYTHON_REQ_ANSWERED));
        EXPECT_EQ(plc_cell_flags(a.EXCHANGE_TEXT), PLC_FLAG_WATCH | PLC_FLAG_RETAIN);
        cycle([&] { eval(a); });
        EXPECT_EQ(text_of(a.ANSWER), ("=" + script).substr(0, PLC_STRING_CHARS));
    }
    EXPECT_EQ(host.texts(), scripts);
}

// A forced EXCHANGE_TEXT keeps its length byte; that many characters of
// the answer come in, zero bytes after the answer's end.
struct ForcedAnswerCase {
    std::string forced, answer, delivered;
};

TEST_F(PythonExchange, ForcedExchangeTextKeepsItsLengthAndTakesThatManyAnswerCharacters)
{
    const ForcedAnswerCase cases[] = {
        {"forced-text", "an answer longer than the text", "an answer l"},
        {"forced-text", "ok", std::string("ok") + std::string(9, '\0')},
        {std::string(PLC_STRING_CHARS, 'f'), std::string(200, 'a'), std::string(PLC_STRING_CHARS, 'a')},
        {"", "dropped", ""},
    };
    size_t next_answer = 0;
    host.set_evaluate([&](const std::string &) -> std::optional<std::string> { return cases[next_answer++].answer; });
    start_host();
    for (const ForcedAnswerCase &c : cases) {
        SCOPED_TRACE(c.forced);
        PLC_SET(a.TRIGGER, 0);
        cycle([&] { eval(a); });
        relaxed_and(a.EXCHANGE_TEXT.flags, static_cast<uint8_t>(~PLC_FLAG_FORCE));
        set_text(a.EXCHANGE_TEXT, c.forced);
        relaxed_or(a.EXCHANGE_TEXT.flags, PLC_FLAG_FORCE);
        PLC_SET(a.TRIGGER, 1);
        cycle([&] { eval(a); });
        ASSERT_TRUE(wait_for_state(a, PYTHON_REQ_ANSWERED));
        EXPECT_EQ(text_of(a.EXCHANGE_TEXT), c.delivered);
        cycle([&] { eval(a); });
        EXPECT_EQ(text_of(a.ANSWER), c.delivered);
        EXPECT_EQ(plc_cell_flags(a.EXCHANGE_TEXT), PLC_FLAG_FORCE);
    }
    EXPECT_EQ(host.texts().front(), cases[0].forced) << "the forced text goes to the host, terminated";
}

TEST_F(PythonExchange, ForcedOutputsKeepTheirValueWhenAnAnswerIsTakenOver)
{
    start_host();
    set_text(a.ANSWER, "held");
    relaxed_or(a.ANSWER.flags, PLC_FLAG_FORCE);
    relaxed_or(a.DONE.flags, PLC_FLAG_FORCE);
    PLC_SET(a.TRIGGER, 1);
    cycle([&] { eval(a); });
    ASSERT_TRUE(wait_for_state(a, PYTHON_REQ_ANSWERED));
    cycle([&] { eval(a); });
    EXPECT_EQ(text_of(a.ANSWER), "held");
    EXPECT_FALSE(PLC_GET(a.DONE));
    EXPECT_EQ(req_state(a), PYTHON_REQ_IDLE) << "the exchange itself goes on";
}

// The host side driven directly from the test thread, without a host loop.
TEST_F(PythonExchange, StrayAnswerIsIgnoredAndAQueuedTextHandedOutAtOnce)
{
    set_text(a.SCRIPT, "queued");
    PLC_SET(a.TRIGGER, 1);
    cycle([&] { eval(a); });

    void *id = nullptr;
    const char *text = PythonIterator("stray", &id);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "queued");
    EXPECT_EQ(id, &a);
    EXPECT_EQ(req_state(a), PYTHON_REQ_AT_HOST);
    EXPECT_EQ(text_of(a.EXCHANGE_TEXT), "queued");

    // An evaluation in a cycle while the request is at the host changes nothing.
    cycle([&] { eval(a); });
    EXPECT_EQ(req_state(a), PYTHON_REQ_AT_HOST);
    EXPECT_EQ(slot(), &a);
}

TEST_F(PythonExchange, BlockForcedIdleWhileQueuedDoesNotHoldTheSlotForOthers)
{
    PLC_SET(a.TRIGGER, 1);
    cycle([&] { eval(a); });
    ASSERT_EQ(slot(), &a);
    // The debugger resets a's exchange while its request is queued.
    for (auto *cell : {&a.CAPTURED.flags, &a.REQ_STATE.flags})
        relaxed_or(*cell, PLC_FLAG_FORCE);
    relaxed_store(a.CAPTURED.value, PLC_BOOL{0});
    relaxed_store(a.REQ_STATE.value, PLC_DINT{PYTHON_REQ_IDLE});

    set_text(b.SCRIPT, "b");
    PLC_SET(b.TRIGGER, 1);
    cycle([&] { eval(a); }, [&] { eval(b); });
    EXPECT_EQ(slot(), &b);
    void *id = nullptr;
    EXPECT_STREQ(PythonIterator(nullptr, &id), "b");
    EXPECT_EQ(id, &b);
}

TEST_F(PythonExchange, NullInputsHaveDefinedResults)
{
    __PythonEvalFB(0, nullptr);
    PYTHON_EVAL_body__(nullptr);
    PYTHON_POLL_body__(nullptr);

    set_text(a.SCRIPT, "no id");
    PLC_SET(a.TRIGGER, 1);
    cycle([&] { eval(a); });
    EXPECT_STREQ(PythonIterator(nullptr, nullptr), "no id");
}

TEST_F(PythonExchange, BlockEvaluatedOutsideACycleOnlyCaptures)
{
    PLC_SET(a.TRIGGER, 1);
    cycle();
    eval(a); // after __publish_py_ext: the lock is no longer held
    EXPECT_TRUE(PLC_GET(a.CAPTURED));
    EXPECT_EQ(req_state(a), PYTHON_REQ_IDLE);
    EXPECT_EQ(slot(), nullptr);
    cycle([&] { eval(a); });
    EXPECT_EQ(req_state(a), PYTHON_REQ_QUEUED);
}

TEST(PythonExchangeWithoutSemaphores, IteratorReturnsNullInsteadOfBlocking)
{
    ASSERT_EQ(python_sem, nullptr);
    ASSERT_EQ(__init_py_ext(0, nullptr), 0);
    void *id = nullptr;
    EXPECT_EQ(PythonIterator("answer", &id), nullptr);
    EXPECT_EQ(id, nullptr);
}

TEST_F(PythonExchange, RestartReopensTheExchange)
{
    __cleanup_py_ext();
    EXPECT_EQ(PythonIterator(nullptr, nullptr), nullptr);
    cycle(); // a stray cycle after the stop does not reopen it
    EXPECT_EQ(PythonIterator(nullptr, nullptr), nullptr);

    ASSERT_EQ(__init_py_ext(0, nullptr), 0);
    start_host();
    PLC_SET(a.TRIGGER, 1);
    cycle([&] { eval(a); });
    ASSERT_TRUE(wait_for_state(a, PYTHON_REQ_ANSWERED));
    cycle([&] { eval(a); });
    EXPECT_TRUE(PLC_GET(a.DONE));
}

} // namespace
} // namespace python_test
