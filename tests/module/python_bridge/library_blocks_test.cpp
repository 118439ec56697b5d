// SPDX-License-Identifier: Apache-2.0
// library_blocks_test.cpp - LOGGER and PYTHON_GEAR, and the initialisation
// of the library blocks.
#include <functional>
#include <vector>

#include "module/python_bridge/python_host.h"

namespace python_test {
namespace {

// ----- LOGGER -----

class Logger : public ::testing::Test {
protected:
    void SetUp() override
    {
        ResetLogCount();
        LOGGER_init__(&logger, 0);
    }

    void evaluate(bool en, bool trigger)
    {
        PLC_SET(logger.EN, en);
        PLC_SET(logger.TRIGGER, trigger);
        LOGGER_body__(&logger);
    }

    std::string message(uint32_t level, uint32_t index)
    {
        char buffer[256] = {};
        uint32_t tick = 0;
        int32_t sec = 0, nsec = 0;
        uint32_t length = GetLogMessage(level, index, buffer, sizeof buffer, &tick, &sec, &nsec);
        return std::string(buffer, length < sizeof buffer ? length : sizeof buffer);
    }

    LOGGER logger{};
};

TEST_F(Logger, LogsOncePerRisingEdgeSeenWithEnTrue)
{
    set_text(logger.TEXT, "edge");
    struct Step {
        bool en, trigger;
        uint32_t logged; // messages at level 2 after this evaluation
        bool eno;
    } steps[] = {
        {true, true, 1, true},   {true, true, 1, true},   {true, false, 1, true},
        {true, true, 2, true},   {true, false, 2, true},  {false, true, 2, false},
        {true, true, 3, true},   // rose while EN was FALSE: logged when EN returns
        {false, false, 3, false}, {true, true, 3, true},  // EN FALSE did not update TRIGGER_PREV
    };
    int n = 0;
    for (const Step &step : steps) {
        SCOPED_TRACE(++n);
        evaluate(step.en, step.trigger);
        EXPECT_EQ(GetLogCount(2), step.logged);
        EXPECT_EQ(PLC_GET(logger.ENO), step.eno);
    }
    EXPECT_EQ(message(2, 0), "edge");
    for (uint32_t level : {0u, 1u, 3u})
        EXPECT_EQ(GetLogCount(level), 0u);
}

TEST_F(Logger, SeverityPicksTheLevelByItsLowByte)
{
    struct Case {
        int32_t severity;
        uint32_t level;
        const char *text;
    } cases[] = {{0, 0, "zero"}, {3, 3, "three"}, {0x101, 1, "low byte"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.severity);
        ResetLogCount();
        LOGGER_init__(&logger, 0);
        PLC_SET(logger.SEVERITY, c.severity);
        set_text(logger.TEXT, c.text);
        evaluate(true, true);
        EXPECT_EQ(GetLogCount(c.level), 1u);
        EXPECT_EQ(message(c.level, 0), c.text);
    }
}

TEST_F(Logger, EmptyTextIsAZeroLengthMessage)
{
    evaluate(true, true);
    ASSERT_EQ(GetLogCount(2), 1u);
    char buffer[8] = {'x'};
    EXPECT_EQ(GetLogMessage(2, 0, buffer, sizeof buffer, nullptr, nullptr, nullptr), 0u);
}

TEST_F(Logger, FullLengthTextIsLoggedWithoutTerminator)
{
    const std::string text(PLC_STRING_CHARS, 't');
    set_text(logger.TEXT, text);
    relaxed_store(logger.TEXT.flags, static_cast<uint8_t>(PLC_FLAG_WATCH));
    evaluate(true, true);
    EXPECT_EQ(message(2, 0), text);
}

// ----- PYTHON_GEAR -----

class Gear : public ::testing::Test {
protected:
    void SetUp() override { PYTHON_GEAR_init__(&gear, 0); }
    PYTHON_GEAR gear{};
};

TEST_F(Gear, FiresTheEvaluatorOnceEveryRatioEvaluations)
{
    struct Case {
        PLC_UINT ratio;
        int evaluations;
        std::function<bool(int)> trigger;  // TRIGGER in evaluation n (from 1)
        std::function<bool(int)> fires;    // expected EVALUATOR.TRIGGER
    } cases[] = {
        {3, 12, [](int) { return true; }, [](int n) { return n % 3 == 0; }},
        {1, 12, [](int n) { return n % 4 < 2; }, [](int n) { return n % 4 < 2; }},
        {2, 8, [](int n) { return n > 4; }, [](int n) { return n > 4 && n % 2 == 0; }},
        {0, 65536 + 3, [](int) { return true; }, [](int n) { return n == 65536; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.ratio);
        PYTHON_GEAR_init__(&gear, 0);
        PLC_SET(gear.RATIO, c.ratio);
        for (int n = 1; n <= c.evaluations; ++n) {
            PLC_SET(gear.TRIGGER, c.trigger(n));
            PYTHON_GEAR_body__(&gear);
            bool fired = PLC_GET(gear.EVALUATOR.TRIGGER) != 0;
            if (fired != c.fires(n)) {
                ADD_FAILURE() << "evaluation " << n << ": EVALUATOR.TRIGGER " << fired;
                break;
            }
        }
    }
}

TEST_F(Gear, CountsOnlyWithEnTrue)
{
    PLC_SET(gear.RATIO, 5);
    PLC_SET(gear.TRIGGER, 1);
    PYTHON_GEAR_body__(&gear);
    PYTHON_GEAR_body__(&gear);
    PLC_SET(gear.EN, 0);
    for (int i = 0; i < 10; ++i)
        PYTHON_GEAR_body__(&gear);
    EXPECT_EQ(PLC_GET(gear.CYCLES), 2);
    EXPECT_FALSE(PLC_GET(gear.ENO));
    PLC_SET(gear.EN, 1);
    PYTHON_GEAR_body__(&gear);
    EXPECT_EQ(PLC_GET(gear.CYCLES), 3);
    EXPECT_TRUE(PLC_GET(gear.ENO));
}

TEST_F(Gear, ForcedCounterHoldsTheGear)
{
    PLC_SET(gear.RATIO, 2);
    PLC_SET(gear.TRIGGER, 1);
    relaxed_or(gear.CYCLES.flags, PLC_FLAG_FORCE);
    for (int i = 0; i < 6; ++i) {
        PYTHON_GEAR_body__(&gear);
        EXPECT_FALSE(PLC_GET(gear.EVALUATOR.TRIGGER)) << "CYCLES stays 0, the increment stays 1";
    }
    EXPECT_EQ(PLC_GET(gear.INCREMENT_OUT), 1);
}

class GearExchange : public BridgeWithSemaphoresAndHostThread {
protected:
    void SetUp() override
    {
        BridgeWithSemaphoresAndHostThread::SetUp();
        PYTHON_GEAR_init__(&gear, 0);
    }
    void evaluate() { cycle([&] { PYTHON_GEAR_body__(&gear); }); }
    PYTHON_GEAR gear{};
};

TEST_F(GearExchange, AnswersArriveInTheGearsOutputsAndEdgesWhileOutAreLost)
{
    host.allow_answers(0);
    start_host();
    set_text(gear.SCRIPT, "geared");
    PLC_SET(gear.RATIO, 3);
    PLC_SET(gear.TRIGGER, 1);
    for (int n = 1; n <= 6; ++n) // fires at 3 (queued) and 6 (lost: still out)
        evaluate();
    host.allow_answers(1);
    ASSERT_TRUE(wait_for_state(gear.EVALUATOR, PYTHON_REQ_ANSWERED));
    evaluate(); // 7: answer taken over
    EXPECT_TRUE(PLC_GET(gear.DONE));
    EXPECT_EQ(text_of(gear.ANSWER), "=geared");
    evaluate(); // 8
    EXPECT_FALSE(PLC_GET(gear.DONE)) << "EVALUATOR's TRIGGER is FALSE between firings";
    EXPECT_EQ(host.request_count(), 1u);

    host.allow_answers(2);
    evaluate(); // 9: the next firing
    ASSERT_TRUE(wait_until([&] { return host.request_count() == 2; }));
}

// ----- initialisation -----

template <class Cell>
void collect(std::vector<uint8_t *> &flags, Cell &cell)
{
    flags.push_back(&cell.flags);
}

std::vector<uint8_t *> eval_flags(PYTHON_EVAL &b)
{
    std::vector<uint8_t *> f;
    collect(f, b.EN), collect(f, b.ENO), collect(f, b.TRIGGER), collect(f, b.SCRIPT), collect(f, b.DONE);
    collect(f, b.ANSWER), collect(f, b.REQ_STATE), collect(f, b.EXCHANGE_TEXT), collect(f, b.CAPTURED_SCRIPT);
    collect(f, b.TRIGGER_PREV), collect(f, b.CAPTURED);
    return f;
}

std::vector<uint8_t *> gear_flags(PYTHON_GEAR &g)
{
    std::vector<uint8_t *> f;
    collect(f, g.EN), collect(f, g.ENO), collect(f, g.RATIO), collect(f, g.TRIGGER), collect(f, g.SCRIPT);
    collect(f, g.DONE), collect(f, g.ANSWER);
    for (uint8_t *inner : eval_flags(g.EVALUATOR))
        f.push_back(inner);
    collect(f, g.CYCLES), collect(f, g.INCREMENT_OUT), collect(f, g.REACHED_OUT), collect(f, g.SELECT_OUT);
    collect(f, g.FIRE_OUT);
    return f;
}

TEST(BlockInit, RetainFlagReachesEveryCellAndNoFlagIsCleared)
{
    PYTHON_GEAR gear{};
    std::vector<uint8_t *> flags = gear_flags(gear);
    ASSERT_EQ(flags.size(), 23u);
    *flags[3] = PLC_FLAG_FORCE;          // TRIGGER forced
    *flags[7 + 4] = PLC_FLAG_WATCH;      // EVALUATOR.DONE watched
    PLC_SET(gear.TRIGGER, 1);            // skipped: forced
    gear.TRIGGER.value = 1;              // the debugger's value
    gear.EVALUATOR.REQ_STATE.value = 3;
    PYTHON_GEAR_init__(&gear, 0);
    EXPECT_EQ(*flags[3], PLC_FLAG_FORCE) << "retain FALSE writes no flags";
    EXPECT_EQ(*flags[11], PLC_FLAG_WATCH);
    EXPECT_EQ(gear.TRIGGER.value, 0) << "initialisation overwrites a forced value";
    EXPECT_EQ(gear.EVALUATOR.REQ_STATE.value, 0);
    EXPECT_EQ(gear.EN.value, 1);
    EXPECT_EQ(gear.EVALUATOR.EN.value, 1);
    EXPECT_EQ(gear.EVALUATOR.ENO.value, 1);

    PYTHON_GEAR_init__(&gear, 1);
    for (size_t i = 0; i < flags.size(); ++i)
        EXPECT_TRUE(*flags[i] & PLC_FLAG_RETAIN) << "cell " << i;
    EXPECT_EQ(*flags[3], PLC_FLAG_FORCE | PLC_FLAG_RETAIN);

    LOGGER logger{};
    logger.SEVERITY.value = 7;
    LOGGER_init__(&logger, 1);
    EXPECT_EQ(logger.SEVERITY.value, 2);
    EXPECT_EQ(logger.EN.value, 1);
    for (uint8_t flag : {logger.EN.flags, logger.ENO.flags, logger.TRIGGER.flags, logger.TEXT.flags,
                         logger.SEVERITY.flags, logger.TRIGGER_PREV.flags})
        EXPECT_EQ(flag, PLC_FLAG_RETAIN);

    PYTHON_POLL poll{};
    PYTHON_POLL_init__(&poll, 1);
    for (uint8_t *flag : eval_flags(poll))
        EXPECT_EQ(*flag, PLC_FLAG_RETAIN);
    EXPECT_EQ(poll.EN.value, 1);
}

TEST(BlockInit, NullInstancesAreIgnored)
{
    LOGGER_init__(nullptr, 1);
    LOGGER_body__(nullptr);
    PYTHON_EVAL_init__(nullptr, 1);
    PYTHON_POLL_init__(nullptr, 1);
    PYTHON_GEAR_init__(nullptr, 1);
    PYTHON_GEAR_body__(nullptr);
}

} // namespace
} // namespace python_test
