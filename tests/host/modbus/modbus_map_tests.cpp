// SPDX-License-Identifier: Apache-2.0
// modbus_map_tests.cpp - the Modbus map: the default map the build writes,
// the checks on a map file, address lookup and the register codec.
#include "host/modbus/map.h"
#include "host/modbus/register_codec.h"
#include "plc_module.h"

#include <gtest/gtest.h>

#include "support/scratch_directory.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <vector>
#include <sstream>

using namespace plc_host;
using namespace plc_host::modbus;

namespace {

// Maps come from three sources here, the file the build writes, short CSV texts and the generator
// tool run as a child process, and each goes through the same ModbusMap loader. The results are
// then checked as entries, as address ranges or as the error that stopped the loading. Most maps
// are parsed against the program's own variable list, which variables() loads once; the STRING and
// REAL cases use a small list of their own. The codec tests need no map: they turn values into
// registers and back through value text. The build's two CSV files must exist before the tests
// run.
const std::string kVariablesFile = std::string(PLC_BINARY_DIR) + "/plc_module_variables.csv";
const std::string kDefaultMapFile = std::string(PLC_BINARY_DIR) + "/plc_module_modbus.csv";

// Loaded on the first call, which comes from inside a test, so kVariablesFile is already set by
// then. The one static list outlives the maps made against it, whose entries lead back to their
// variables through e.variable.
const VariableList &variables()
{
    static const VariableList list = VariableList::load(kVariablesFile);
    return list;
}

// The label "test.csv" is what the expected messages start with; no file of that name is read.
// Errors are passed on to the caller as exceptions.
ModbusMap parse(const std::string &text)
{
    std::istringstream in(text);
    return ModbusMap::parse(in, "test.csv", variables());
}

TEST(DefaultModbusMap, MapsEveryVariableOfTheListOnceInTheTableItsRoleCallsFor)
{
    const ModbusMap map = ModbusMap::load(kDefaultMapFile, variables());
    // These nine names are expected as writable coils, all other BOOLs as read-only discrete
    // inputs. The number must agree with the nine coils checked further down, so a new operator
    // input changes both places.
    const std::set<std::string> operator_inputs = {"HIGH_REQUEST", "LOW_REQUEST", "OFF_REQUEST", "SPARE_1", "SPARE_2",
                                                   "SPARE_3",      "SPARE_4",     "SPARE_5",     "SPARE_6"};
    // Collects the indexes of the mapped variables. If the set is as large as the variable list,
    // none is missing; a second value row for one variable would already have been refused by the
    // loader.
    std::set<uint32_t> mapped;
    for (const MapEntry &e : map.entries()) {
        mapped.insert(e.variable->index);
        const bool input = operator_inputs.count(e.variable->name) > 0;
        SCOPED_TRACE(e.variable->name);
        if (e.variable->kind == ValueKind::Bool) {
            EXPECT_EQ(e.table, input ? Table::Coil : Table::DiscreteInput);
            EXPECT_EQ(e.access, input ? Access::Write : Access::Read);
        } else {
            EXPECT_EQ(e.table, Table::InputRegister);
            EXPECT_EQ(e.access, Access::Read);
        }
    }
    EXPECT_EQ(mapped.size(), variables().size());
    // Each table is one block from address 0, so a client can read it whole.
    EXPECT_TRUE(map.find(Table::Coil, 0, 9).complete);
    // Together with the next line this fixes the size exactly: addresses 0 to 150 are filled and
    // 151 is not. A program with more or fewer BOOL variables needs new numbers here.
    EXPECT_TRUE(map.find(Table::DiscreteInput, 0, 151).complete);
    EXPECT_FALSE(map.find(Table::DiscreteInput, 0, 152).complete);
    EXPECT_TRUE(map.find(Table::InputRegister, 0, 59).complete);
    // The default map puts nothing into the holding registers, so even one register from 0 is not
    // complete.
    EXPECT_FALSE(map.find(Table::HoldingRegister, 0, 1).complete);
    // LEVEL is a DINT and takes registers 1 and 2. Asking for exactly these must give one entry,
    // and the ASSERT keeps the index below from running on an empty result.
    const MapRange level = map.find(Table::InputRegister, 1, 2);
    ASSERT_EQ(level.entries.size(), 1u);
    EXPECT_EQ(level.entries[0]->variable->name, "LEVEL");
}

// The default map's generator run with --previous over a map of an earlier
// program (the file names are the test's own).
struct GeneratedMap {
    // The tool's exit code, or -1 when no scratch directory could be made or the tool did not end
    // by a normal exit.
    int status;
    // What the tool wrote to stderr, followed by the map. After a run without messages this is the
    // map alone, so it can be parsed as it is.
    std::string text;
};

// Writes the earlier map, runs the generator on it and returns the results as strings, so that
// callers do not depend on the scratch files. Nothing is asserted here: a failed setup comes back
// as status -1 with a reason.
GeneratedMap generate_with_previous(const std::string &previous_text)
{
    ScratchDirectory scratch;
    if (!scratch.enter())
        return {-1, "cannot make a scratch directory"};
    const std::string dir = scratch.path().string();
    const std::string previous = dir + "/previous_map.csv", output = dir + "/generated_map.csv";
    // The stream is a temporary and closes at the end of this statement, so the text is on disk
    // before the tool opens the file.
    std::ofstream(previous) << previous_text;
    // With no output file there beforehand, whatever is read later comes from this run. The file
    // is usually absent, so the result of the call does not matter.
    std::remove(output.c_str());
    // The shell runs this line, and the single quotes keep paths with spaces in one piece. stderr
    // goes to a file because the tests check the wording of the errors.
    const std::string command = std::string("'") + PLC_MODBUS_MAP_TOOL + "' --previous '" + previous + "' '" + output +
                                "' 2>'" + dir + "/generator_errors.txt'";
    const int status = std::system(command.c_str());
    // A file that does not exist reads as an empty string, so a run that stopped before writing
    // its map still returns its error text.
    const auto read = [](const std::string &path) {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    // system() returns a wait status, not the exit code. An exit with 1 has to be unpacked by
    // WEXITSTATUS, which has a meaning just when WIFEXITED is true.
    GeneratedMap generated{WIFEXITED(status) ? WEXITSTATUS(status) : -1,
                           read(dir + "/generator_errors.txt") + read(output)};
    return generated;
}

TEST(DefaultModbusMap, APreviousMapKeepsTheAddressesOfItsNamesAndNewOnesGoAfterEverythingItUses)
{
    // LEVEL and HIGH_REQUEST moved; LEVEL_OUT in another table (so it is
    // placed anew); a cell the program no longer has holds 200..201.
    const GeneratedMap generated = generate_with_previous("\xEF\xBB\xBF# an earlier map\n"
                                                          "name,table,address,count,type,access\n"
                                                          "LEVEL,input_register,100,2,DINT,r\n"
                                                          "HIGH_REQUEST,coil,20,1,BOOL,rw\n"
                                                          "LEVEL_OUT,holding_register,0,1,UINT,rw\n"
                                                          "GONE,input_register,200,2,DINT,r\n");
    ASSERT_EQ(generated.status, 0) << generated.text;
    std::istringstream in(generated.text);
    // Parsing the generated text with the host's own loader proves more than the addresses:
    // overlaps, wrong counts or unknown names in it would throw and fail the test.
    const ModbusMap map = ModbusMap::parse(in, "generated", variables()); // every check of the loader
    // A name that is not in the map gives address ~0u, far beyond 65535, so the comparison fails
    // and prints it instead of reading a missing entry.
    const auto address_of = [&](const std::string &name) {
        for (const MapEntry &e : map.entries())
            if (e.variable->name == name)
                return std::pair{e.table, e.address};
        return std::pair{Table::Coil, ~0u};
    };
    EXPECT_EQ(address_of("LEVEL"), std::pair(Table::InputRegister, 100u));
    EXPECT_EQ(address_of("HIGH_REQUEST"), std::pair(Table::Coil, 20u));
    // LEVEL_OUT has to leave the holding registers, so its old address does not count. New
    // registers go after the highest one used, and GONE still holds 200 and 201, which makes 202
    // the first. Its old place is not reused, so a client that still reads it does not get another
    // variable's value.
    EXPECT_EQ(address_of("LEVEL_OUT"), std::pair(Table::InputRegister, 202u)); // the first new register
    // Each table counts for itself: the highest coil used before was 20, so the next is 21. The
    // earlier map had no discrete inputs, so those start at 0.
    EXPECT_EQ(address_of("LOW_REQUEST"), std::pair(Table::Coil, 21u));
    EXPECT_EQ(address_of("HIGH_ACTIVE"), std::pair(Table::DiscreteInput, 0u));
    EXPECT_EQ(generated.text.rfind("# ", 0), 0u) << "the map starts with its comment lines";
    EXPECT_NE(generated.text.find("count from 0"), std::string::npos);

    const GeneratedMap bad = generate_with_previous("LEVEL,input_register,many,2,DINT,r\n");
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.text.find("previous_map.csv:1: not a map row"), std::string::npos) << bad.text;
    // Overlapping rows (names in another case, a comment after one) are
    // refused at the later line, not handed on to a map the host refuses.
    const GeneratedMap overlapping = generate_with_previous("LEVEL,Input_Register,100,2,DINT,R # moved here\n"
                                                            "LEVEL_OUT,input_register,101,1,UINT,r\n");
    // LEVEL covers registers 100 and 101, so LEVEL_OUT at 101 collides. "Input_Register" and
    // "input_register" have to count as the same table for this to be noticed.
    EXPECT_EQ(overlapping.status, 1);
    EXPECT_NE(overlapping.text.find("previous_map.csv:2: LEVEL_OUT overlaps LEVEL (line 1) in the table input_register"),
              std::string::npos)
        << overlapping.text;
}

// One refused map: the name of the case, the rows without their header, and the part of the
// message that must appear.
struct BadMap {
    const char *what;
    const char *text;
    const char *message; // "test.csv:LINE: ..." as reported
};

TEST(ModbusMapChecks, EachBadMapStopsWithTheLineAndTheReason)
{
    const std::string header = "name,table,address,count,type,access\n";
    // The two range cases differ: 65535 with two registers is a valid start whose last address,
    // 65536, is too high. 4294967295 plus 2 wraps round to 1 in 32 bits and would look like a
    // small end, so the start has to be checked by itself first. The empty map has no line to
    // blame, so its message names just the file.
    const BadMap cases[] = {
        {"unknown name", "HIGH_REQUEST,coil,0,1,BOOL,rw\nNO_SUCH,coil,1,1,BOOL,rw\n",
         "test.csv:3: unknown variable 'NO_SUCH'"},
        {"index instead of a name", "28,holding_register,0,2,DINT,rw\n", "test.csv:2: unknown variable '28'"},
        {"overlap in one table", "LEVEL,input_register,0,2,DINT,r\nLEVEL_OUT,input_register,1,1,UINT,r\n",
         "test.csv:3: LEVEL_OUT overlaps LEVEL (line 2) in the table input_register"},
        {"overlap listed before", "LEVEL_OUT,input_register,5,1,UINT,r\nLEVEL,input_register,4,2,DINT,r\n",
         "test.csv:3: LEVEL overlaps LEVEL_OUT (line 2)"},
        {"duplicate entry", "LEVEL,input_register,0,2,DINT,r\nLEVEL,holding_register,0,2,DINT,rw\n",
         "test.csv:3: LEVEL already has its value on line 2"},
        {"BOOL in a register table", "HIGH_REQUEST,holding_register,0,1,BOOL,rw\n",
         "test.csv:2: type BOOL does not fit the table holding_register"},
        {"DINT in a bit table", "LEVEL,coil,0,2,DINT,rw\n", "test.csv:2: type DINT does not fit the table coil"},
        {"type not the variable's", "LEVEL,input_register,0,1,UINT,r\n", "test.csv:2: LEVEL is a DINT, not 'UINT'"},
        {"count not the type's", "LEVEL,input_register,0,1,DINT,r\n", "test.csv:2: count 1 does not fit DINT"},
        {"writable read-only table", "HIGH_ACTIVE,discrete_input,0,1,BOOL,rw\n",
         "test.csv:2: the table discrete_input is read-only"},
        {"unknown table", "LEVEL,register,0,2,DINT,r\n", "test.csv:2: unknown table 'register'"},
        {"bad access", "LEVEL,input_register,0,2,DINT,w\n", "test.csv:2: access 'w' is none of r, rw, force"},
        {"forced in a read-only table", "LEVEL,input_register,0,2,DINT,force\n",
         "test.csv:2: the table input_register is read-only"},
        {"release without a force row", "LEVEL,holding_register,0,2,DINT,rw\nLEVEL,coil,0,1,BOOL,release\n",
         "test.csv:3: LEVEL has a release row but no force row"},
        {"release in the wrong table", "LEVEL,holding_register,0,2,DINT,force\nLEVEL,discrete_input,0,1,BOOL,release\n",
         "test.csv:3: access release belongs in the table coil"},
        {"forced row of the variable's type", "LEVEL,holding_register,0,2,DINT,force\nLEVEL,discrete_input,0,2,DINT,forced\n",
         "test.csv:3: a forced row is one BOOL"},
        {"two release rows", "LEVEL,holding_register,0,2,DINT,force\nLEVEL,coil,0,1,BOOL,release\n"
                             "LEVEL,coil,1,1,BOOL,release\n",
         "test.csv:4: LEVEL already has a release row on line 3"},
        {"address not a number", "LEVEL,input_register,-1,2,DINT,r\n", "test.csv:2: address '-1' is not a number"},
        {"beyond the address space", "LEVEL,input_register,65535,2,DINT,r\n",
         "test.csv:2: addresses 65535..65536 go beyond 65535"},
        {"an address past 32 bits' top, whose end wraps", "LEVEL,input_register,4294967295,2,DINT,r\n",
         "test.csv:2: address 4294967295 is beyond 65535"},
        {"missing field", "LEVEL,input_register,0,2,DINT\n", "test.csv:2: expected 6 fields"},
        {"empty map", "# nothing here\n", "test.csv: the Modbus map has no entry"},
    };
    for (const BadMap &c : cases) {
        SCOPED_TRACE(c.what);
        try {
            parse(header + c.text);
            // Does not stop the loop, so one wrongly accepted map does not hide the cases after
            // it.
            ADD_FAILURE() << "accepted";
        } catch (const HostError &e) {
            // Looks for the expected text anywhere in the message, so words in front of the file
            // name or after the reason do not matter.
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

TEST(ModbusMapChecks, AByteOrderMarkCommentsBlankLinesAndALeadingHeaderAreSkipped)
{
    // The header is the third line here, after a comment and a blank line, and must still be
    // recognised as one and not taken for a row with a bad address. The fields also carry spaces
    // around them and mixed case, which may not change their meaning.
    const ModbusMap map = parse("\xEF\xBB\xBF# a comment\n\nname,table,address,count,type,access\n"
                                " LEVEL , holding_register , 10 , 2 , dint , rw \n"
                                "STEP_TIMER.PT,Input_Register,0,2,TIME,R  # names in any case, a comment after\n");
    ASSERT_EQ(map.entries().size(), 2u);
    EXPECT_EQ(map.entries()[1].table, Table::InputRegister);
    EXPECT_EQ(map.entries()[1].access, Access::Read);
    EXPECT_EQ(map.entries()[0].address, 10u);
    EXPECT_EQ(map.entries()[0].access, Access::Write);
    // A table is writable when one of its entries is. The input registers have an entry, but a
    // read-only one; the coils have none at all, which also gives false.
    EXPECT_TRUE(map.has_writable(Table::HoldingRegister));
    EXPECT_FALSE(map.has_writable(Table::InputRegister));
    EXPECT_FALSE(map.has_writable(Table::Coil));
}

TEST(ModbusMapChecks, ADirectoryGivenAsTheMapIsNamedSo)
{
    try {
        // The directory for temporary files stands in for a path given by mistake. On Linux a
        // stream can open a directory and then read nothing from it, so without a check of its own
        // this would look like an empty map.
        ModbusMap::load(::testing::TempDir(), variables());
        ADD_FAILURE() << "accepted";
    } catch (const HostError &e) {
        // The kind is checked as well as the text, so that this stays sorted as bad input and not
        // as some other failure.
        EXPECT_EQ(e.kind(), ErrorKind::BadInput);
        EXPECT_NE(std::string(e.what()).find("is a directory, not a Modbus map"), std::string::npos) << e.what();
    }
}

TEST(ModbusMapChecks, AForcedEntryMayHaveAReleaseCoilAndAForcedInput)
{
    // A hex escape runs on for as long as hex digits follow. The L of LEVEL is none, so \xBF ends
    // where it should; a name starting with A to F would be swallowed into the escape.
    const ModbusMap map = parse("\xEF\xBB\xBFLEVEL,holding_register,0,2,DINT,force\nLEVEL,coil,5,1,BOOL,release\n"
                                "LEVEL,discrete_input,7,1,BOOL,forced\nHIGH_REQUEST,coil,0,1,BOOL,rw\n");
    // LEVEL has three rows and that is no duplicate: one carries the value, one releases the force
    // and one shows it. The bad maps above refuse a second row of the same role.
    ASSERT_EQ(map.entries().size(), 4u);
    EXPECT_EQ(map.entries()[0].variable->name, "LEVEL"); // the mark is not part of the first name
    // at(0) throws if the range is empty and so fails the test, where an index would read outside
    // the vector.
    EXPECT_EQ(map.find(Table::Coil, 5, 1).entries.at(0)->access, Access::Release);
    EXPECT_EQ(map.find(Table::DiscreteInput, 7, 1).entries.at(0)->access, Access::Forced);
    // An entry with access force counts as writable although it is not rw, while a forced row just
    // reports and leaves its table read-only.
    EXPECT_TRUE(map.has_writable(Table::HoldingRegister));
    EXPECT_FALSE(map.has_writable(Table::DiscreteInput));
}

// A variable list with the types the program does not have.
const VariableList &typed_variables()
{
    // The indexes 0 and 1 belong to this list alone, so maps with NAME or RATIO must be parsed
    // against it and not against variables().
    static const VariableList list =
        VariableList::from({{0, "NAME", PLC_TYPE_STRING, ValueKind::String}, {1, "RATIO", 0, ValueKind::Real}});
    return list;
}

TEST(ModbusMapChecks, AStringTakesTheRegistersItsEntryGives)
{
    const std::string header = "name,table,address,count,type,access\n";
    // A STRING has no fixed width, so its count comes from the file and is checked against limits:
    // 1 and 64 are the last good values, 0 and 65 the first bad ones.
    for (const auto &[count, good] : {std::pair{1, true}, {8, true}, {64, true}, {0, false}, {65, false}}) {
        SCOPED_TRACE(count);
        std::istringstream in(header + "NAME,holding_register,0," + std::to_string(count) + ",STRING,rw\n");
        // The map is a temporary that lives until the end of this statement, so the count has to
        // be read from its entry within the same expression.
        if (good)
            EXPECT_EQ(ModbusMap::parse(in, "test.csv", typed_variables()).entries().at(0).count, uint32_t(count));
        else
            EXPECT_THROW(ModbusMap::parse(in, "test.csv", typed_variables()), HostError);
    }
    // The count of 1 is good for a STRING, so it is the bit table that gets this row refused.
    std::istringstream coil(header + "NAME,coil,0,1,STRING,rw\n");
    EXPECT_THROW(ModbusMap::parse(coil, "test.csv", typed_variables()), HostError);
}

TEST(ModbusMapChecks, ARealTakesTwoRegisters)
{
    const std::string header = "name,table,address,count,type,access\n";
    std::istringstream good(header + "RATIO,holding_register,10,2,REAL,force\n");
    // end() is the address after the last one used: 10 plus 2 registers gives 12, so an entry
    // starting at 12 would touch this one without overlap.
    EXPECT_EQ(ModbusMap::parse(good, "test.csv", typed_variables()).entries().at(0).end(), 12u);
    std::istringstream one(header + "RATIO,input_register,0,1,REAL,r\n");
    EXPECT_THROW(ModbusMap::parse(one, "test.csv", typed_variables()), HostError);
}

TEST(RegisterCodec, ARealIsItsIeeeSingleInTheWordOrderAndComesBackExactly)
{
    // 0.1f is widened to double so that the case holds exactly what a REAL can store. With the
    // double 0.1 the value read back would differ, and the exact comparison below would fail.
    const struct {
        double value;
        WordOrder order;
        uint16_t registers[2];
    } cases[] = {
        {1.5, WordOrder::HighFirst, {0x3FC0, 0x0000}},
        {1.5, WordOrder::LowFirst, {0x0000, 0x3FC0}},
        {-2.0, WordOrder::HighFirst, {0xC000, 0x0000}},
        {static_cast<double>(0.1f), WordOrder::HighFirst, {0x3DCC, 0xCCCD}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        uint16_t r[2] = {};
        encode_registers(Value{c.value}, ValueKind::Real, c.order, r, 2);
        EXPECT_EQ(r[0], c.registers[0]);
        EXPECT_EQ(r[1], c.registers[1]);
        const auto text = registers_to_value_text(ValueKind::Real, r, 2, c.order);
        ASSERT_TRUE(text.has_value());
        float back = 0;
        // The way back is the one a client's write takes in text form: registers become value
        // text, and the text becomes the bytes of the variable. Comparing the float at the end
        // shows that the text kept all of its bits.
        const auto bytes = parse_force_value(ValueKind::Real, *text);
        std::memcpy(&back, bytes.data(), sizeof back);
        EXPECT_EQ(static_cast<double>(back), c.value);
    }
    // All exponent bits are set in these three words, which in IEEE single format means infinity
    // or NaN. They have no value text, so the caller gets nullopt and no number to write.
    for (const uint16_t high : {uint16_t{0x7FC0}, uint16_t{0x7F80}, uint16_t{0xFF80}}) { // NaN, +inf, -inf
        const uint16_t r[2] = {high, 0};
        EXPECT_EQ(registers_to_value_text(ValueKind::Real, r, 2, WordOrder::HighFirst), std::nullopt) << high;
    }
}

TEST(ModbusMapLookup, ARangeIsCompleteOnlyWithoutGapsAndReturnsEveryEntryItTouches)
{
    // Registers 10 and 11 belong to LEVEL, 12 to LEVEL_OUT and 14 and 15 to TARGET, with 13 left
    // free. The queries below are built around that hole and the two outer ends.
    const ModbusMap map = parse("LEVEL,holding_register,10,2,DINT,rw\nLEVEL_OUT,holding_register,12,1,UINT,r\n"
                                "TARGET,holding_register,14,2,DINT,rw\n");
    EXPECT_TRUE(map.find(Table::HoldingRegister, 10, 3).complete);
    EXPECT_TRUE(map.find(Table::HoldingRegister, 11, 1).complete); // half a DINT: there, the server decides
    EXPECT_FALSE(map.find(Table::HoldingRegister, 10, 5).complete); // 13 is free
    EXPECT_FALSE(map.find(Table::HoldingRegister, 9, 2).complete);
    EXPECT_FALSE(map.find(Table::HoldingRegister, 16, 1).complete);
    // An empty range does not count as complete, even at an address that is in use.
    EXPECT_FALSE(map.find(Table::HoldingRegister, 10, 0).complete);
    EXPECT_FALSE(map.find(Table::InputRegister, 10, 1).complete);
    // Registers 11 to 15 begin in the middle of LEVEL and cross the hole, and still return all
    // three entries. The list of entries and the complete flag are separate answers.
    EXPECT_EQ(map.find(Table::HoldingRegister, 11, 5).entries.size(), 3u);
    // The top address plus one is 65536. If the end of the range were kept in 16 bits it would
    // become 0, and the lookup could go wrong.
    EXPECT_TRUE(map.find(Table::HoldingRegister, 65535, 1).entries.empty());
}

TEST(RegisterCodec, ThirtyTwoBitValuesFollowTheWordOrderAndComeBackAsValueText)
{
    uint16_t r[2] = {};
    // 50000 is below 65536, so the high word is 0 and the low word holds it all. The -2 below is
    // 0xFFFFFFFE, whose two words differ, so a swapped order shows there too.
    encode_registers(Value{int64_t{50000}}, ValueKind::Dint, WordOrder::HighFirst, r, 2);
    EXPECT_EQ(r[0], 0u);
    EXPECT_EQ(r[1], 50000u);
    encode_registers(Value{int64_t{-2}}, ValueKind::Dint, WordOrder::LowFirst, r, 2);
    EXPECT_EQ(r[0], 0xFFFEu);
    EXPECT_EQ(r[1], 0xFFFFu);
    EXPECT_EQ(registers_to_value_text(ValueKind::Dint, r, 2, WordOrder::LowFirst), "-2");

    // A TIME travels as whole milliseconds: 70000 s and 250000000 ns give 70000 * 1000 + 250 =
    // 70000250. This is more than 16 bits can hold, so both words take part.
    encode_registers(Value{TimeValue{70000, 250000000}}, ValueKind::Time, WordOrder::HighFirst, r, 2);
    EXPECT_EQ(static_cast<uint32_t>(r[0]) << 16 | r[1], 70000250u);
    EXPECT_EQ(registers_to_value_text(ValueKind::Time, r, 2, WordOrder::HighFirst), "70000250ms");
    // Read as a signed number these words are -1. A negative time has no value text, so the result
    // is nullopt and not a very long time.
    const uint16_t negative[2] = {0xFFFF, 0xFFFF};
    EXPECT_EQ(registers_to_value_text(ValueKind::Time, negative, 2, WordOrder::HighFirst), std::nullopt);

    // The 8-bit value is sign-extended over the whole register, giving 0xFFFF and not 0x00FF, so a
    // client that reads the register as a signed 16-bit number also sees -1.
    encode_registers(Value{int64_t{-1}}, ValueKind::Sint, WordOrder::HighFirst, r, 2);
    EXPECT_EQ(r[0], 0xFFFFu);
    EXPECT_EQ(registers_to_value_text(ValueKind::Sint, r, 1, WordOrder::HighFirst), "-1");
    // A register outside SINT's range becomes text that the value check refuses.
    const uint16_t big = 300;
    // 300 is beyond the 127 a SINT can hold. The codec passes the number on unchanged, and
    // parse_force_value is the step that throws, so a caller must run both before it uses the
    // value.
    EXPECT_THROW(parse_force_value(ValueKind::Sint, *registers_to_value_text(ValueKind::Sint, &big, 1, WordOrder::HighFirst)),
                 std::invalid_argument);
}

// The value and what is read back are separate because a string longer than its registers comes
// back shortened.
struct StringCase {
    std::string value;
    uint32_t count;
    std::vector<uint16_t> registers;
    std::string read_back; // what the registers give as a value
};

TEST(RegisterCodec, AStringIsItsLengthByteThenTwoCharactersARegisterAndComesBackWhole)
{
    // Two registers are four bytes: one for the length and three for characters. So "ab" is 02 61
    // 62 with a zero to fill up, giving 0x0261 and 0x6200. "abcd" loses its last letter, and its
    // length byte must say 3 and not 4, or the reader would expect a character that is not there.
    const StringCase cases[] = {
        {"", 2, {0x0000, 0x0000}, ""},
        {"ab", 2, {0x0261, 0x6200}, "ab"},
        {"abc", 2, {0x0361, 0x6263}, "abc"},
        {"abcd", 2, {0x0361, 0x6263}, "abc"}, // cut to what two registers hold
        {" 'x\" ", 3, {0x0520, 0x2778, 0x2220, 0x0000}, " 'x\" "},
    };
    for (const StringCase &c : cases) {
        SCOPED_TRACE(c.value);
        // Filled with a pattern that no case expects, so a register the encoder leaves untouched
        // shows up as 0xEEEE. Unused room has to be written as zero.
        std::vector<uint16_t> r(c.count, 0xEEEE);
        encode_registers(Value{c.value}, ValueKind::String, WordOrder::HighFirst, r.data(), c.count);
        // Compares the first c.count registers of the case, so each list must have at least that
        // many.
        EXPECT_EQ(r, std::vector<uint16_t>(c.registers.begin(), c.registers.begin() + c.count));
        const auto text = registers_to_value_text(ValueKind::String, r.data(), c.count, WordOrder::HighFirst);
        ASSERT_TRUE(text.has_value());
        // The text form has to carry spaces and both kinds of quotes without loss, which the last
        // case tests. In the bytes the length comes first, so the characters start at index 1 and
        // bytes[0] tells where they end.
        const std::vector<uint8_t> bytes = parse_force_value(ValueKind::String, *text);
        EXPECT_EQ(std::string(bytes.begin() + 1, bytes.begin() + 1 + bytes[0]), c.read_back);
    }
    // A length byte beyond the registers' room is no value.
    const uint16_t too_long[2] = {0x0441, 0x4242};
    EXPECT_EQ(registers_to_value_text(ValueKind::String, too_long, 2, WordOrder::HighFirst), std::nullopt);
}

} // namespace
