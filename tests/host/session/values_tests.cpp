// SPDX-License-Identifier: Apache-2.0
// values_tests.cpp - the host's variable list, value parsing and debug
// buffer decoding.
#include "host/session/variables.h"

#include "plc_module.h"

#include <gtest/gtest.h>

#include "support/scratch_directory.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

using namespace plc_host;

namespace {

// Exercises the path from typed text or a list file to raw cell bytes and back. Expected bytes
// come from bytes_of, which copies a native value, so the parsing tests and the hand-built debug
// buffer share one byte layout. Most tests walk a table of cases and attach the input to the
// failure message, so a failing row identifies itself. Refused values must throw
// std::invalid_argument and refused lists std::runtime_error, while a mismatched debug buffer
// yields an empty result instead of an exception.
template <class T>
std::vector<uint8_t> bytes_of(const T &value)
{
    // The copy covers the whole object representation in host byte order, so T has to be trivially
    // copyable.
    std::vector<uint8_t> out(sizeof value);
    std::memcpy(out.data(), &value, sizeof value);
    return out;
}

// One accepted input: expected holds the cell's raw value image, not the parsed number, so a wrong
// width fails as surely as a wrong value.
struct ForceCase {
    ValueKind kind;
    const char *text;
    std::vector<uint8_t> expected;
};

TEST(ForceValue, AcceptedValuesGiveTheCellsRawBytes)
{
    // The rows cover blanks around the text, either letter case, radix prefixes (2#101 is 5, 0x10
    // is 16), digit separators and both ends of the integer ranges. A duration without a unit
    // counts as seconds: 2.25 becomes 2 s and 250000000 ns.
    const ForceCase cases[] = {
        {ValueKind::Bool, "TRUE", {1}},
        {ValueKind::Bool, "false", {0}},
        {ValueKind::Bool, " 1 ", {1}},
        {ValueKind::Bool, "0", {0}},
        {ValueKind::Sint, "-128", bytes_of<PLC_SINT>(-128)},
        {ValueKind::Sint, "127", bytes_of<PLC_SINT>(127)},
        {ValueKind::Uint, "65535", bytes_of<PLC_UINT>(65535)},
        {ValueKind::Uint, "16#FFFF", bytes_of<PLC_UINT>(65535)},
        {ValueKind::Dint, "-2147483648", bytes_of<PLC_DINT>(INT32_MIN)},
        {ValueKind::Dint, "2147483647", bytes_of<PLC_DINT>(INT32_MAX)},
        {ValueKind::Dint, "50_000", bytes_of<PLC_DINT>(50000)},
        {ValueKind::Dint, "2#101", bytes_of<PLC_DINT>(5)},
        {ValueKind::Dint, "0x10", bytes_of<PLC_DINT>(16)},
        {ValueKind::Time, "100ms", bytes_of(PLC_TIME{0, 100000000})},
        {ValueKind::Time, "T#1s500ms", bytes_of(PLC_TIME{1, 500000000})},
        {ValueKind::Time, "2.25", bytes_of(PLC_TIME{2, 250000000})},
        {ValueKind::Real, "1.5", bytes_of(1.5f)},
        {ValueKind::Real, "-2e3", bytes_of(-2000.0f)},
        {ValueKind::Real, " 0.1 ", bytes_of(0.1f)},
    };
    for (const auto &c : cases)
        EXPECT_EQ(parse_force_value(c.kind, c.text), c.expected) << kind_name(c.kind) << " " << c.text;
}

TEST(ForceValue, MalformedOrOutOfRangeValuesAreRefusedWithAReason)
{
    // One character more than the 126 that fit. The table below keeps only the c_str() pointer, so
    // this string has to outlive it.
    const std::string too_long(127, 'x');
    // Each reason is a fragment of the message. For DINT, 2147483648 is read as a number and then
    // found out of range, whereas the 23-digit text is refused earlier as not a DINT at all.
    const struct {
        ValueKind kind;
        const char *text;
        const char *reason;
    } cases[] = {
        {ValueKind::Bool, "maybe", "not a BOOL"},
        {ValueKind::Bool, "", "not a BOOL"},
        {ValueKind::Bool, "2", "not a BOOL"},
        {ValueKind::Sint, "128", "out of range"},
        {ValueKind::Sint, "-129", "out of range"},
        {ValueKind::Uint, "-1", "out of range"},
        {ValueKind::Uint, "65536", "out of range"},
        {ValueKind::Dint, "2147483648", "out of range"},
        {ValueKind::Dint, "99999999999999999999999", "not a DINT"},
        {ValueKind::Dint, "12abc", "not a DINT"},
        {ValueKind::Dint, "1.5", "not a DINT"},
        {ValueKind::Dint, "_1", "not a DINT"},
        {ValueKind::Dint, "", "not a DINT"},
        {ValueKind::Time, "soon", "not a duration"},
        {ValueKind::Time, "-5ms", "negative"},
        {ValueKind::Time, "10parsecs", "not a duration"},
        {ValueKind::String, too_long.c_str(), "at most 126"},
        {ValueKind::Real, "1,5", "not a REAL"},
        {ValueKind::Real, "", "not a REAL"},
        {ValueKind::Real, "nan", "beyond a REAL's range"},
        {ValueKind::Real, "1e39", "beyond a REAL's range"},
    };
    for (const auto &c : cases) {
        // Only std::invalid_argument is caught here, so any other exception type fails the test.
        // ADD_FAILURE records an acceptance without leaving the loop, and the remaining rows still
        // run.
        try {
            parse_force_value(c.kind, c.text);
            ADD_FAILURE() << "accepted " << kind_name(c.kind) << " '" << c.text << "'";
        } catch (const std::invalid_argument &e) {
            EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
        }
    }
}

TEST(ForceValue, StringIsTheWhole127ByteValue)
{
    // The enclosing quotes are not part of the value: seven characters of input give a length byte
    // of 5.
    const auto raw = parse_force_value(ValueKind::String, "'hello'");
    ASSERT_EQ(raw.size(), sizeof(PLC_STRING));
    EXPECT_EQ(raw[0], 5);
    // Byte 0 is the length, so the text occupies bytes 1 to 5.
    EXPECT_EQ(std::string(raw.begin() + 1, raw.begin() + 6), "hello");
    // The unused tail has to be zero because the full 127 bytes are the value, not just the used
    // characters.
    EXPECT_TRUE(std::all_of(raw.begin() + 6, raw.end(), [](uint8_t b) { return b == 0; }));
    // 126 characters is the longest accepted text; with the length byte it fills the value
    // exactly.
    EXPECT_EQ(parse_force_value(ValueKind::String, std::string(126, 'y'))[0], 126);
}

TEST(Duration, UnitsPrefixesAndLimits)
{
    // Parts add up, so TIME#1m30s is 60 s + 30 s = 90000000000 ns, and an underscore may separate
    // them. The prefix is optional and its case does not matter.
    const struct {
        const char *text;
        int64_t ns;
    } cases[] = {
        {"3s", 3000000000LL}, {"500ms", 500000000LL}, {"T#100ms", 100000000LL},
        {"TIME#1m30s", 90000000000LL}, {"t#1h", 3600000000000LL}, {"1d", 86400000000000LL},
        {"250us", 250000LL}, {"7ns", 7LL}, {"1.5s", 1500000000LL}, {".5s", 500000000LL},
        {"0", 0}, {"1s_500ms", 1500000000LL},
    };
    for (const auto &c : cases)
        EXPECT_EQ(parse_duration(c.text), c.ns) << c.text;
    // A number after a unit needs its own unit (1s500), and a blank inside is refused.
    // 100000000000s would be 10^20 ns, beyond int64_t. 24856d still fits in nanoseconds, but its
    // 2147558400 s exceed the signed 32-bit maximum of 2147483647.
    for (const char *bad : {"", "T#", "s", "1s500", "1.5.5s", "3 s", "100000000000s", "24856d"})
        EXPECT_THROW(parse_duration(bad), std::invalid_argument) << bad;
}

TEST(Duration, FormattedAsIecTime)
{
    // Whole milliseconds below one second are written in ms; the other values here are written in
    // seconds with trailing zeros dropped.
    EXPECT_EQ(format_time({0, 100000000}), "T#100ms");
    EXPECT_EQ(format_time({0, 0}), "T#0s");
    EXPECT_EQ(format_time({1, 500000000}), "T#1.5s");
    EXPECT_EQ(format_time({2, 0}), "T#2s");
    // 1500 ns is not a whole number of milliseconds, so it appears as a plain decimal fraction of
    // a second, without an exponent.
    EXPECT_EQ(format_time({0, 1500}), "T#0.0000015s");
    // Formatting has to cope with negative times even though forcing one is refused.
    EXPECT_EQ(format_time({-1, 0}), "T#-1s");
}

// Gives each list test a file to load. Every write replaces the same vars.csv, so a list must be
// loaded before the next one is written.
class VariableListFile : public InScratchDirectory {
protected:
    std::string write(const std::string &content)
    {
        const std::string path = (scratch_path() / "vars.csv").string();
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before the caller opens it.
        std::ofstream(path) << content;
        return path;
    }
};

TEST_F(VariableListFile, ReadsTheListAndFindsByNameOrIndex)
{
    // The content mixes a header line, a CRLF ending, gaps between the indexes and a trailing
    // blank line; none of these may add or spoil an entry.
    const auto list = VariableList::load(write("index,name,type code,type name,size\n"
                                               "0,HIGH_REQUEST,15,BOOL,1\r\n"
                                               "27,LEVEL_OUT,12,UINT,2\n"
                                               "28,LEVEL,4,DINT,4\n"
                                               "39,STEP_TIMER.PT,10,TIME,8\n"
                                               "42,STEP_TIMER.PHASE,2,SINT,1\n"
                                               "\n"));
    EXPECT_EQ(list.size(), 5u);
    // Asserted rather than expected, because the next line dereferences the result.
    ASSERT_NE(list.find("level"), nullptr);
    EXPECT_EQ(list.find("level")->index, 28u);
    // Compares pointers: a name and an index must lead to the same entry, not to equal copies.
    EXPECT_EQ(list.find("28"), list.find("LEVEL"));
    EXPECT_EQ(list.find("#39")->kind, ValueKind::Time);
    EXPECT_EQ(list.find("Step_Timer.Phase")->kind, ValueKind::Sint);
    EXPECT_EQ(list.find("HIGH_REQUEST")->kind, ValueKind::Bool);
    EXPECT_EQ(list.find("NOPE"), nullptr);
    EXPECT_EQ(list.find("29"), nullptr);
    // A number too large for an index is simply not found; the lookup must not throw or wrap round
    // to a listed index.
    EXPECT_EQ(list.find("99999999999999999999"), nullptr);
}

TEST_F(VariableListFile, DamagedListsAreRefusedNamingTheLine)
{
    const struct {
        const char *content;
        const char *reason;
    } cases[] = {
        {"0,A,15,BOOL\n", ":1: expected 5 fields"},
        {"h\n0,A,15,BOOL,1\n191,B,15,BOOL,1\n", ":3: index '191'"},
        {"0,A,15,BOOL,1\n0,B,15,BOOL,1\n", "listed twice"},
        {"0,A,15,BOOL,1\n1,a,15,BOOL,1\n", "listed twice"},
        {"0,A,4,BOOL,4\n", "does not match type code"},
        {"0,A,4,DINT,2\n", "size 2 does not match DINT"},
        {"0,A,7,DINT,4\n", "not a type"},
        {"0,,15,BOOL,1\n", "empty name"},
        // Names as identifiers only: no markup, nothing a page could take for HTML.
        {"0,A,15,BOOL,1\n1,<img src=x onerror=alert(1)><b>B</b>,15,BOOL,1\n", ":2: name '<img"},
        {"0,A B,15,BOOL,1\n", "not an identifier"},
        {"0,1A,15,BOOL,1\n", "not an identifier"},
        {"0,A__B,15,BOOL,1\n", "not an identifier"},
        {"0,A_,15,BOOL,1\n", "not an identifier"},
        {"0,A..B,15,BOOL,1\n", "not an identifier"},
        {"0,A.,15,BOOL,1\n", "not an identifier"},
        {"0,&amp;,15,BOOL,1\n", "not an identifier"},
        {"0,A\"B,15,BOOL,1\n", "not an identifier"},
        {"0,ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFGHIJKLM,15,BOOL,1\n", "longer than 64"},
        {"index,name,type code,type name,size\n", "lists no variable"},
    };
    for (const auto &c : cases) {
        try {
            VariableList::load(write(c.content));
            ADD_FAILURE() << "accepted: " << c.content;
        } catch (const std::runtime_error &e) {
            EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
        }
    }
    // A file that cannot be opened is reported with the same exception type as a damaged one.
    EXPECT_THROW(VariableList::load((scratch_path() / "missing.csv").string()), std::runtime_error);
    // Members, a leading '_' and 64 characters are fine.
    EXPECT_NO_THROW(VariableList::load(write(
        "0,_A1.B_2.C,15,BOOL,1\n1,ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFGHIJKL,15,BOOL,1\n")));
}

TEST(DebugBuffer, DecodesInIndexOrderByTypeAndRejectsAnyMismatch)
{
    // The watch list below holds pointers to these variables, so they must live as long as it is
    // used.
    const Variable spare{3, "SPARE_1", 15, ValueKind::Bool};
    const Variable level{28, "LEVEL", 4, ValueKind::Dint};
    const Variable pt{39, "STEP_TIMER.PT", 10, ValueKind::Time};
    const Variable text{100, "TEXT", 16, ValueKind::String};
    const Variable out{27, "LEVEL_OUT", 12, ValueKind::Uint};
    const Variable phase{42, "PHASE", 2, ValueKind::Sint};
    const Variable ratio{101, "RATIO", 0, ValueKind::Real};

    // The buffer is packed without padding: 1 + 2 + 4 + 8 + 1 + 6 + 4 = 26 bytes, in ascending
    // variable index.
    std::vector<uint8_t> buffer{1};
    for (uint8_t b : bytes_of<PLC_UINT>(50000)) buffer.push_back(b);
    for (uint8_t b : bytes_of<PLC_DINT>(-7)) buffer.push_back(b);
    for (uint8_t b : bytes_of(PLC_TIME{0, 100000000})) buffer.push_back(b);
    buffer.push_back(static_cast<uint8_t>(-3));
    // A string travels here as its length byte and the used characters only, six bytes instead of
    // the 127 of a forced value.
    buffer.insert(buffer.end(), {5, 'h', 'e', 'l', 'l', 'o'});
    for (uint8_t b : bytes_of(0.1f)) buffer.push_back(b);
    // The order has to match the buffer, since the bytes carry neither index nor type.
    const std::vector<const Variable *> watched{&spare, &out, &level, &pt, &phase, &text, &ratio};

    const auto values = decode_debug_buffer(watched, buffer.data(), buffer.size());
    ASSERT_TRUE(values);
    EXPECT_EQ(std::get<bool>((*values)[0]), true);
    // Integer kinds of every width come back as int64_t, with the sign kept for DINT and SINT.
    EXPECT_EQ(std::get<int64_t>((*values)[1]), 50000);
    EXPECT_EQ(std::get<int64_t>((*values)[2]), -7);
    EXPECT_EQ(std::get<TimeValue>((*values)[3]), (TimeValue{0, 100000000}));
    EXPECT_EQ(std::get<int64_t>((*values)[4]), -3);
    EXPECT_EQ(std::get<std::string>((*values)[5]), "hello");
    // 0.1f widened to double is not equal to the double 0.1, so the expectation is widened in the
    // same way.
    EXPECT_EQ(std::get<double>((*values)[6]), static_cast<double>(0.1f));
    EXPECT_EQ(format_value((*values)[6]), "0.1"); // the float's shortest text, not the double's

    // Every shorter buffer, a longer one and a string length byte that
    // points past the end are refused without reading outside.
    for (std::size_t cut = 0; cut < buffer.size(); ++cut) {
        // Copying the prefix gives an allocation of just that length, which lets a memory checker
        // notice a read past the cut.
        std::vector<uint8_t> shorter(buffer.begin(), buffer.begin() + cut);
        EXPECT_FALSE(decode_debug_buffer(watched, shorter.data(), shorter.size())) << cut;
    }
    auto longer = buffer;
    // A single leftover byte is enough for refusal: the watched variables must account for the
    // whole buffer.
    longer.push_back(0);
    EXPECT_FALSE(decode_debug_buffer(watched, longer.data(), longer.size()));
    const std::vector<uint8_t> bad_string{127};
    EXPECT_FALSE(decode_debug_buffer({&text}, bad_string.data(), bad_string.size()));
    // Watching nothing is a valid state: an empty buffer, even a null one, decodes to a present
    // result.
    EXPECT_TRUE(decode_debug_buffer({}, nullptr, 0));
}

} // namespace
