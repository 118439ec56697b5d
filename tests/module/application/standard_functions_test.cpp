// SPDX-License-Identifier: Apache-2.0
// standard_functions_test.cpp - the standard functions' frame and results,
// and TIME arithmetic and order.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "application/quorvalin.h"

namespace {

using Call = std::function<int64_t(PLC_BOOL en, PLC_BOOL *eno)>;

// Binds a core-form function to its inputs. The inputs live in a heap block
// of exactly their size, so a function that reads one input too many is
// caught by the address sanitizer; `n` may exceed the inputs given to show
// that a chain stops at its first deciding input.
template <class T, class R>
Call bind(R (*fn)(PLC_BOOL, PLC_BOOL *, PLC_UINT, const T *), std::vector<T> inputs, int n = -1)
{
    // A negative n, the default, means "as many as given". Any other n is passed on unchecked,
    // even when it is larger than the input list.
    const PLC_UINT count = static_cast<PLC_UINT>(n < 0 ? static_cast<int>(inputs.size()) : n);
    // The inputs are captured by value, so the returned call owns them and can be run repeatedly
    // after bind has returned.
    return [fn, inputs, count](PLC_BOOL en, PLC_BOOL *eno) {
        // The block is allocated anew for each call. For an empty list it has length zero but its
        // pointer is not null, so these cases stay distinct from the null array handled in
        // NullInputArrayCountsAsNoInput.
        auto exact = std::make_unique<T[]>(inputs.size());
        std::copy(inputs.begin(), inputs.end(), exact.get());
        // Widening to 64 bits lets one expected type serve all results: INT32_MIN keeps its sign
        // and an unsigned 65535 stays positive.
        return static_cast<int64_t>(fn(en, eno, count, exact.get()));
    };
}

using DintTest = PLC_BOOL (*)(PLC_BOOL, PLC_BOOL *, PLC_UINT, const PLC_DINT *);
using DintSum = PLC_DINT (*)(PLC_BOOL, PLC_BOOL *, PLC_UINT, const PLC_DINT *);
using UintSum = PLC_UINT (*)(PLC_BOOL, PLC_BOOL *, PLC_UINT, const PLC_UINT *);
using UintTest = PLC_BOOL (*)(PLC_BOOL, PLC_BOOL *, PLC_UINT, const PLC_UINT *);
using BoolTest = PLC_BOOL (*)(PLC_BOOL, PLC_BOOL *, PLC_UINT, const PLC_BOOL *);
using TimeTest = PLC_BOOL (*)(PLC_BOOL, PLC_BOOL *, PLC_UINT, const PLC_TIME *);

// Each function name also accepts written-out inputs, as WrittenOutInputs shows. Initialising a
// typed pointer selects the form that takes a count and an array, which is the one bind expects.
const DintTest lt = LT__BOOL__DINT;
const DintTest le = LE__BOOL__DINT;
const DintTest gt = GT__BOOL__DINT;
const DintTest ge = GE__BOOL__DINT;
const DintSum add_dint = ADD__DINT__DINT;
const UintSum add_uint = ADD__UINT__UINT;
const UintTest eq_uint = EQ__BOOL__UINT;
const BoolTest and_bool = AND__BOOL__BOOL;
const TimeTest le_time = LE_TIME;

// One row of the result table. The call already holds its inputs and count, so the test only has
// to supply EN and the ENO address.
struct StandardCase {
    std::string what;
    Call call;
    PLC_BOOL en;
    // Also the expected result when ENO is null: the test makes both calls against this one value.
    int64_t expected;
};

// Each row reads: label, bound call, EN, expected result. Where bind has a third argument, it
// announces more inputs than the block holds, and the row is only valid if the function stops
// before the missing ones. A new row with a larger count therefore needs either EN 0 or a deciding
// input among those given. Worked sum: 60000 + 60000 + 10000 = 130000, and 130000 - 65536 = 64464.
std::vector<StandardCase> standard_cases()
{
    return {
        // EN FALSE: FALSE or 0, no input read (zero-size input blocks).
        {"LT disabled", bind<PLC_DINT>(lt, {}, 2), 0, 0},
        {"GE disabled", bind<PLC_DINT>(ge, {}, 2), 0, 0},
        {"ADD DINT disabled", bind<PLC_DINT>(add_dint, {}, 2), 0, 0},
        {"ADD UINT disabled", bind<PLC_UINT>(add_uint, {}, 2), 0, 0},
        {"EQ disabled", bind<PLC_UINT>(eq_uint, {}, 2), 0, 0},
        {"AND disabled", bind<PLC_BOOL>(and_bool, {}, 2), 0, 0},
        {"LE_TIME disabled", bind<PLC_TIME>(le_time, {}, 2), 0, 0},
        // n = 1 and n = 0.
        {"LT one input", bind<PLC_DINT>(lt, {5}), 1, 1},
        {"GT one input", bind<PLC_DINT>(gt, {5}), 1, 1},
        {"EQ one input", bind<PLC_UINT>(eq_uint, {9}), 1, 1},
        {"LE_TIME one input", bind<PLC_TIME>(le_time, {{3, 0}}), 1, 1},
        {"ADD DINT one input", bind<PLC_DINT>(add_dint, {-17}), 1, -17},
        {"ADD UINT one input", bind<PLC_UINT>(add_uint, {65535}), 1, 65535},
        {"AND one input passed as is", bind<PLC_BOOL>(and_bool, {7}), 1, 7},
        {"LE no input", bind<PLC_DINT>(le, {}), 1, 1},
        {"GE no input", bind<PLC_DINT>(ge, {}), 1, 1},
        {"EQ no input", bind<PLC_UINT>(eq_uint, {}), 1, 1},
        {"LE_TIME no input", bind<PLC_TIME>(le_time, {}), 1, 1},
        {"ADD DINT no input is the empty sum", bind<PLC_DINT>(add_dint, {}), 1, 0},
        {"AND no input is the empty conjunction", bind<PLC_BOOL>(and_bool, {}), 1, 1},
        // Chains test every adjacent pair, signed.
        {"LT 1 3 2", bind<PLC_DINT>(lt, {1, 3, 2}), 1, 0},
        {"LT 1 2 3", bind<PLC_DINT>(lt, {1, 2, 3}), 1, 1},
        {"LT equal pair", bind<PLC_DINT>(lt, {4, 4}), 1, 0},
        {"LT signed", bind<PLC_DINT>(lt, {-1, 0}), 1, 1},
        {"LE equal pair", bind<PLC_DINT>(le, {4, 4, 5}), 1, 1},
        {"LE 5 4", bind<PLC_DINT>(le, {5, 4}), 1, 0},
        {"GT 3 2 1", bind<PLC_DINT>(gt, {3, 2, 1}), 1, 1},
        {"GT 3 3", bind<PLC_DINT>(gt, {3, 3}), 1, 0},
        {"GT signed", bind<PLC_DINT>(gt, {INT32_MIN, INT32_MAX}), 1, 0},
        {"GE 5 5 4", bind<PLC_DINT>(ge, {5, 5, 4}), 1, 1},
        {"GE 5 6", bind<PLC_DINT>(ge, {5, 6}), 1, 0},
        // The first failing pair ends the chain: later inputs are not read.
        {"LT stops at first failing pair", bind<PLC_DINT>(lt, {3, 1}, 5), 1, 0},
        {"GE stops at first failing pair", bind<PLC_DINT>(ge, {1, 3}, 9), 1, 0},
        {"LE_TIME stops at first failing pair", bind<PLC_TIME>(le_time, {{2, 0}, {1, 0}}, 4), 1, 0},
        {"EQ stops at first inequality", bind<PLC_UINT>(eq_uint, {7, 8}, 3), 1, 0},
        {"AND stops at FALSE", bind<PLC_BOOL>(and_bool, {0}, 2), 1, 0},
        {"AND stops once FALSE", bind<PLC_BOOL>(and_bool, {1, 0}, 3), 1, 0},
        // EQ over 16-bit values.
        {"EQ 7 7 8", bind<PLC_UINT>(eq_uint, {7, 7, 8}), 1, 0},
        {"EQ 7 7 7", bind<PLC_UINT>(eq_uint, {7, 7, 7}), 1, 1},
        {"EQ compares each with IN1", bind<PLC_UINT>(eq_uint, {7, 8, 8}), 1, 0},
        // Additions wrap.
        {"ADD DINT", bind<PLC_DINT>(add_dint, {29000, 1000, -500}), 1, 29500},
        {"ADD DINT wraps", bind<PLC_DINT>(add_dint, {INT32_MAX, 1}), 1, INT32_MIN},
        {"ADD DINT wraps down", bind<PLC_DINT>(add_dint, {INT32_MIN, -1}), 1, INT32_MAX},
        {"ADD UINT wraps", bind<PLC_UINT>(add_uint, {65535, 1}), 1, 0},
        {"ADD UINT keeps low 16 bits", bind<PLC_UINT>(add_uint, {60000, 60000, 10000}), 1, 64464},
        // AND normalises to 0 / 1 once a further input is seen.
        {"AND all TRUE", bind<PLC_BOOL>(and_bool, {5, 9}), 1, 1},
        {"AND last FALSE", bind<PLC_BOOL>(and_bool, {1, 1, 0}), 1, 0},
        // TIME order: seconds first, as stored, signed.
        {"LE_TIME seconds decide", bind<PLC_TIME>(le_time, {{0, 999999999}, {1, 0}}), 1, 1},
        {"LE_TIME not normalised", bind<PLC_TIME>(le_time, {{1, 0}, {0, 1000000000}}), 1, 0},
        {"LE_TIME equal", bind<PLC_TIME>(le_time, {{4, 5}, {4, 5}}), 1, 1},
        {"LE_TIME nanoseconds", bind<PLC_TIME>(le_time, {{4, 6}, {4, 5}}), 1, 0},
        {"LE_TIME signed", bind<PLC_TIME>(le_time, {{-1, 5}, {0, -5}}), 1, 1},
        {"LE_TIME chain", bind<PLC_TIME>(le_time, {{1, 0}, {2, 0}, {1, 5}}), 1, 0},
    };
}

TEST(StandardFunctions, ResultsAndEnableOutput)
{
    for (const auto &c : standard_cases()) {
        SCOPED_TRACE(c.what);
        // ENO starts as the opposite of what is expected, so a function that leaves it unwritten
        // fails the check in both the enabled and the disabled rows.
        PLC_BOOL eno = c.en ? 0 : 1;
        EXPECT_EQ(c.call(c.en, &eno), c.expected);
        EXPECT_EQ(eno, c.en ? 1 : 0);
        // A null ENO pointer must be accepted and must not change the result.
        EXPECT_EQ(c.call(c.en, nullptr), c.expected);
    }
}

TEST(StandardFunctions, NullInputArrayCountsAsNoInput)
{
    PLC_BOOL eno = 0;
    // The cast gives the null pointer a type, which selects the array form. The count of 2 is
    // overridden by the null array, so the result is that of an empty chain, and ENO still becomes
    // 1.
    EXPECT_EQ(LT__BOOL__DINT(1, &eno, 2, static_cast<const PLC_DINT *>(nullptr)), 1);
    EXPECT_EQ(eno, 1);
    // The empty sum is 0 and the empty conjunction is 1, the same results as the rows with no
    // input in the table above.
    EXPECT_EQ(ADD__UINT__UINT(1, nullptr, 2, static_cast<const PLC_UINT *>(nullptr)), 0);
    EXPECT_EQ(AND__BOOL__BOOL(1, nullptr, 2, static_cast<const PLC_BOOL *>(nullptr)), 1);
}

// The written-out form the networks and library blocks use.
TEST(StandardFunctions, WrittenOutInputs)
{
    PLC_BOOL eno = 0;
    EXPECT_EQ(GE__BOOL__DINT(1, &eno, 2, 50000, 50000), 1);
    EXPECT_EQ(eno, 1);
    // Only the first input carries the PLC type and the second is a plain int. The sum must still
    // wrap at 16 bits: 65535 + 1 gives 0.
    EXPECT_EQ(ADD__UINT__UINT(1, nullptr, 2, PLC_UINT{65535}, 1), 0);
    EXPECT_EQ(EQ__BOOL__UINT(1, nullptr, 2, PLC_UINT{3}, 3), 1);
    EXPECT_EQ(AND__BOOL__BOOL(1, nullptr, 2, PLC_BOOL{1}, PLC_BOOL{0}), 0);
    EXPECT_EQ(LE_TIME(1, nullptr, 2, PLC_TIME{0, 5}, PLC_TIME{0, 6}), 1);
    // A count of 0 with no inputs written is valid as well and yields the empty chain's TRUE.
    EXPECT_EQ(EQ__BOOL__UINT(1, nullptr, 0), 1);
    // ENO is still 1 from the GE call, so the 0 checked next shows that a disabled call clears it.
    EXPECT_EQ(ADD__DINT__DINT(0, &eno, 2, 1, 2), 0);
    EXPECT_EQ(eno, 0);
    // A count larger than the inputs written counts only those written.
    EXPECT_EQ(LT__BOOL__DINT(1, nullptr, 7, 1, 2), 1);
    // Were the count of 9 taken at its word, seven values that nobody passed would enter the sum.
    // Only 1 + 2 is added.
    EXPECT_EQ(ADD__DINT__DINT(1, nullptr, 9, 1, 2), 3);
    // A smaller count ignores the rest.
    EXPECT_EQ(LT__BOOL__DINT(1, nullptr, 2, 1, 2, 0), 1);
}

struct TimeCase {
    const char *what;
    // Selects the function under test. The '<' rows take a path of their own in the loop, and
    // anything other than '+', '-' or '<' normalises.
    char op; // '+', '-', 'n' (normalise a), '<' (a <= b)
    PLC_TIME a;
    // Left empty in the 'n' rows, where only a is used.
    PLC_TIME b;
    PLC_TIME expected; // for '<': expected.sec is the truth value
};

// Normalising carries only when the nanoseconds go beyond one second, so exactly 1000000000 stays
// as it is. It carries once: {2, 2100000000} becomes {3, 1100000000} and no more. After that the
// signs are brought into line, as in 0.0000001 s minus 1 s: {-1, 100} turns into {0, -999999900}.
// Borrowing works the same way: {5, 100000000} - {2, 900000000} is {3, -800000000}, then {2,
// 200000000}.
const TimeCase time_cases[] = {
    {"half plus half stays at one second of ns", '+', {0, 500000000}, {0, 500000000}, {0, 1000000000}},
    {"carry", '+', {2, 900000000}, {0, 200000000}, {3, 100000000}},
    {"plain add", '+', {1, 100}, {2, 200}, {3, 300}},
    {"seconds wrap", '+', {INT32_MAX, 0}, {1, 0}, {INT32_MIN, 0}},
    {"borrow", '-', {5, 100000000}, {2, 900000000}, {2, 200000000}},
    {"to zero", '-', {5, 1}, {5, 1}, {0, 0}},
    {"negative result", '-', {0, 100}, {1, 0}, {0, -999999900}},
    {"elapsed in one second", '-', {1000, 960000000}, {1000, 900000000}, {0, 60000000}},
    {"elapsed across a second", '-', {1001, 20000000}, {1000, 900000000}, {0, 120000000}},
    {"exact +1 s of ns kept", 'n', {0, 1000000000}, {}, {0, 1000000000}},
    {"exact -1 s of ns kept", 'n', {0, -1000000000}, {}, {0, -1000000000}},
    {"just over one second", 'n', {0, 1000000001}, {}, {1, 1}},
    {"just under minus one second", 'n', {0, -1000000001}, {}, {-1, -1}},
    {"positive seconds, negative ns", 'n', {1, -1}, {}, {0, 999999999}},
    {"negative seconds, positive ns", 'n', {-1, 1}, {}, {0, -999999999}},
    {"each step at most once", 'n', {2, 2100000000}, {}, {3, 1100000000}},
    {"zero", 'n', {0, 0}, {}, {0, 0}},
    {"le seconds first", '<', {0, 999999999}, {1, 0}, {1, 0}},
    {"le not normalised", '<', {1, 0}, {0, 1000000000}, {0, 0}},
    {"le equal", '<', {7, 7}, {7, 7}, {1, 0}},
    {"le greater ns", '<', {7, 8}, {7, 7}, {0, 0}},
};

TEST(TimeArithmetic, Cases)
{
    for (const auto &c : time_cases) {
        SCOPED_TRACE(c.what);
        if (c.op == '<') {
            // Seconds are compared before nanoseconds and as stored, so {1, 0} is not <= {0,
            // 1000000000} although both mean one second.
            EXPECT_EQ(plc_time_le(c.a, c.b), c.expected.sec != 0);
            continue;
        }
        const PLC_TIME got = c.op == '+' ? plc_time_add(c.a, c.b)
                             : c.op == '-' ? plc_time_sub(c.a, c.b)
                                           : plc_time_normalize(c.a);
        // The fields are checked one by one because equal durations can be stored differently: {0,
        // 1000000000} and {1, 0} must not pass for each other.
        EXPECT_EQ(got.sec, c.expected.sec);
        EXPECT_EQ(got.nsec, c.expected.nsec);
    }
}

} // namespace
