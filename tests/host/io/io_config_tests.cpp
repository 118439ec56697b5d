// SPDX-License-Identifier: Apache-2.0
// io_config_tests.cpp - the field I/O file's reader: every fault as one
// "FILE:LINE: reason" from a table of bad files, a full good file read
// back, and the request plans and value conversions the pollers rely on.
#include "host/io/io_config.h"
#include "host/io/point_codec.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace plc_host::io {
namespace {

// The tests hand TOML texts, file paths and hand-made points to the I/O reader, the request
// planner and the point codec, and compare what comes back. Text cases go through parse(), which
// checks them against the small list built here, so the names and kinds in this list decide which
// points are accepted. The planner and codec tests skip the reader: point() builds their
// PointConfig objects directly, so none of the reader's checks apply to them. No test leaves state
// behind for another, and they can run in any order.
VariableList test_variables()
{
    // The kinds decide the type cases in the table of bad files: HIGH_REQUEST must stay Bool for a
    // UINT point to be refused, and STEP_TIMER.PT must stay Time for a DINT point to be refused.
    // LEVEL must stay Dint, since its cases with a DINT point have to get past the type check to
    // reach their own fault.
    return VariableList::from({{0, "HIGH_REQUEST", 15, ValueKind::Bool},
                               {1, "LOW_REQUEST", 15, ValueKind::Bool},
                               {27, "LEVEL_OUT", 12, ValueKind::Uint},
                               {28, "LEVEL", 4, ValueKind::Dint},
                               {39, "STEP_TIMER.PT", 10, ValueKind::Time},
                               {50, "RATE", 8, ValueKind::Real}});
}

constexpr const char *kDevice = R"([[device]]
name = "rio1"
address = "tcp://127.0.0.1:5020"
)";

// Errors are passed on to the caller as exceptions. The name "io.toml" is just a label for the
// messages, no such file is opened, and the expected texts in the table begin with it.
IoConfig parse(const std::string &text)
{
    // Built on the first call and kept until the program ends, so the list outlives each
    // configuration that is parsed against it.
    static const VariableList variables = test_variables();
    return parse_io_config(text, "io.toml", variables);
}

// One refused file. The text is an owning string because many cases are joined from kDevice and a
// tail when the program starts; kDevice is constexpr, so it is ready before that happens.
struct BadFile {
    // Shown in the failure output to tell the cases apart.
    const char *what;
    std::string text;
    const char *message;   // the whole "io.toml:LINE: reason" must start with this
};

// Lines count from the file's first line; kDevice takes lines 1-3.
const BadFile kBadFiles[] = {
    {"TOML syntax", "[[device]\nname = 1", "io.toml:1: "},
    {"no device", "", "io.toml:1: no [[device]]"},
    {"unknown top-level key", std::string(kDevice) + "pollrate = 3\n", "io.toml:4: unknown key 'pollrate'"},
    {"unknown device key", std::string(kDevice) + "bauds = 9600\n", "io.toml:4: unknown key 'bauds' in a device"},
    {"device without address", "[[device]]\nname = \"a\"\n", "io.toml:1: a device needs 'address'"},
    {"bad scheme", "[[device]]\nname = \"a\"\naddress = \"udp://x:1\"\n", "io.toml:3: 'address' must be tcp://HOST:PORT"},
    {"no port", "[[device]]\nname = \"a\"\naddress = \"tcp://host\"\n", "io.toml:3: 'address' tcp://host needs a port"},
    {"port out of range", "[[device]]\nname = \"a\"\naddress = \"tcp://h:70000\"\n", "io.toml:3: 'address' tcp://h:70000 needs a host and a port"},
    {"bad device name", "[[device]]\nname = \"a b\"\naddress = \"tcp://h:1\"\n", "io.toml:2: a device name is"},
    {"two devices of one name", std::string(kDevice) + kDevice, "io.toml:4: a second device named 'rio1' (the first is at line 1)"},
    {"unit out of range", std::string(kDevice) + "unit = 300\n", "io.toml:4: 'unit' 300 is out of range (0 to 255)"},
    {"RTU unit 0", "[[device]]\nname = \"a\"\naddress = \"rtu:/dev/ttyS0\"\nunit = 0\n", "io.toml:4: 'unit' 0 is out of range (1 to 247)"},
    {"poll not a duration", std::string(kDevice) + "poll = \"fast\"\n", "io.toml:4: 'poll': "},
    {"poll a number", std::string(kDevice) + "poll = 20\n", "io.toml:4: 'poll' must be a text in quotes"},
    {"timeout too long", std::string(kDevice) + "timeout = \"1m\"\n", "io.toml:4: 'timeout' 1m is out of range"},
    {"word order", std::string(kDevice) + "word_order = \"middle\"\n", "io.toml:4: 'word_order' must be one of high-first, low-first"},
    {"max_registers", std::string(kDevice) + "max_registers = 126\n", "io.toml:4: 'max_registers' 126 is out of range (1 to 125)"},
    {"serial key on TCP", std::string(kDevice) + "baud = 9600\n", "io.toml:4: 'baud' is for a serial line"},
    {"one line, two speeds",
     "[[device]]\nname = \"a\"\naddress = \"rtu:/dev/ttyS0\"\nbaud = 9600\n"
     "[[device]]\nname = \"b\"\naddress = \"rtu:/dev/ttyS0\"\nunit = 2\n",
     "io.toml:5: device b shares the serial line /dev/ttyS0 with device a (line 1)"},
    {"one line, one unit twice",
     "[[device]]\nname = \"a\"\naddress = \"rtu:/dev/ttyS0\"\n[[device]]\nname = \"b\"\naddress = \"rtu:/dev/ttyS0\"\n",
     "io.toml:4: device b has the unit 1 of device a"},
    {"unknown device",
     std::string(kDevice) + "[[point]]\nvariable = \"LEVEL\"\ndevice = \"rio2\"\ntable = \"coil\"\n",
     "io.toml:6: no [[device]] is named 'rio2'"},
    {"unknown variable",
     std::string(kDevice) + "[[point]]\nvariable = \"NOPE\"\ndevice = \"rio1\"\ntable = \"coil\"\naddress = 0\ntype = \"BOOL\"\ndirection = \"in\"\n",
     "io.toml:4: unknown variable 'NOPE'"},
    {"a variable twice",
     std::string(kDevice) +
         "[[point]]\nvariable = \"HIGH_REQUEST\"\ndevice = \"rio1\"\ntable = \"coil\"\naddress = 0\ntype = \"BOOL\"\ndirection = \"in\"\n"
         "[[point]]\nvariable = \"high_request\"\ndevice = \"rio1\"\ntable = \"coil\"\naddress = 1\ntype = \"BOOL\"\ndirection = \"in\"\n",
     "io.toml:11: HIGH_REQUEST is already driven by the point at line 4"},
    {"table name",
     std::string(kDevice) + "[[point]]\nvariable = \"LEVEL\"\ndevice = \"rio1\"\ntable = \"register\"\n",
     "io.toml:7: 'table' must be one of coil, discrete_input, holding_register, input_register, not 'register'"},
    {"address beyond 65535",
     std::string(kDevice) + "[[point]]\nvariable = \"LEVEL\"\ndevice = \"rio1\"\ntable = \"input_register\"\naddress = 65536\n",
     "io.toml:8: 'address' 65536 is out of range (0 to 65535)"},
    {"a DINT across the end",
     std::string(kDevice) + "[[point]]\nvariable = \"LEVEL\"\ndevice = \"rio1\"\ntable = \"input_register\"\naddress = 65535\ntype = \"DINT\"\ndirection = \"in\"\n",
     "io.toml:8: the point's 2 addresses from 65535 go beyond 65535"},
    {"a DINT wider than the device reads",
     "[[device]]\nname = \"rio1\"\naddress = \"tcp://h:1\"\nmax_registers = 1\n"
     "[[point]]\nvariable = \"LEVEL\"\ndevice = \"rio1\"\ntable = \"input_register\"\naddress = 0\ntype = \"DINT\"\ndirection = \"in\"\n",
     "io.toml:10: a DINT takes 2 registers, more than device rio1 reads at once (max_registers = 1)"},
    {"a number in a bit table",
     std::string(kDevice) + "[[point]]\nvariable = \"LEVEL\"\ndevice = \"rio1\"\ntable = \"coil\"\naddress = 0\ntype = \"DINT\"\ndirection = \"in\"\n",
     "io.toml:9: a coil holds one bit: type must be BOOL"},
    {"a register BOOL without bit",
     std::string(kDevice) + "[[point]]\nvariable = \"HIGH_REQUEST\"\ndevice = \"rio1\"\ntable = \"input_register\"\naddress = 0\ntype = \"BOOL\"\ndirection = \"in\"\n",
     "io.toml:9: a BOOL in a register needs 'bit'"},
    {"bit 16",
     std::string(kDevice) + "[[point]]\nvariable = \"HIGH_REQUEST\"\ndevice = \"rio1\"\ntable = \"input_register\"\naddress = 0\ntype = \"BOOL\"\nbit = 16\n",
     "io.toml:10: 'bit' 16 is out of range (0 to 15)"},
    {"an output to a read-only table",
     std::string(kDevice) + "[[point]]\nvariable = \"LEVEL_OUT\"\ndevice = \"rio1\"\ntable = \"input_register\"\naddress = 0\ntype = \"UINT\"\ndirection = \"out\"\n",
     "io.toml:7: an output needs a table the device lets us write"},
    {"an output bit of a register",
     std::string(kDevice) + "[[point]]\nvariable = \"HIGH_REQUEST\"\ndevice = \"rio1\"\ntable = \"holding_register\"\naddress = 0\ntype = \"BOOL\"\nbit = 3\ndirection = \"out\"\n",
     "io.toml:10: an output cannot be one bit of a register"},
    {"type against the variable",
     std::string(kDevice) + "[[point]]\nvariable = \"HIGH_REQUEST\"\ndevice = \"rio1\"\ntable = \"holding_register\"\naddress = 0\ntype = \"UINT\"\ndirection = \"in\"\n",
     "io.toml:4: a UINT point cannot carry HIGH_REQUEST (BOOL)"},
    {"a TIME variable",
     std::string(kDevice) + "[[point]]\nvariable = \"STEP_TIMER.PT\"\ndevice = \"rio1\"\ntable = \"holding_register\"\naddress = 0\ntype = \"DINT\"\ndirection = \"in\"\n",
     "io.toml:4: a DINT point cannot carry STEP_TIMER.PT (TIME)"},
    {"direction",
     std::string(kDevice) + "[[point]]\nvariable = \"LEVEL\"\ndevice = \"rio1\"\ntable = \"holding_register\"\naddress = 0\ntype = \"DINT\"\ndirection = \"both\"\n",
     "io.toml:10: 'direction' must be one of in, out, not 'both'"},
    {"loss value without its rule",
     std::string(kDevice) + "[[point]]\nvariable = \"LEVEL\"\ndevice = \"rio1\"\ntable = \"holding_register\"\naddress = 0\ntype = \"DINT\"\ndirection = \"in\"\nloss_value = 3\n",
     "io.toml:11: 'loss_value' and 'loss_after' need on_loss = \"value\""},
    {"loss rule without its value",
     std::string(kDevice) + "[[point]]\nvariable = \"LEVEL\"\ndevice = \"rio1\"\ntable = \"holding_register\"\naddress = 0\ntype = \"DINT\"\ndirection = \"in\"\non_loss = \"value\"\n",
     "io.toml:11: on_loss = \"value\" needs 'loss_value'"},
    {"stop value on an input",
     std::string(kDevice) + "[[point]]\nvariable = \"LEVEL\"\ndevice = \"rio1\"\ntable = \"holding_register\"\naddress = 0\ntype = \"DINT\"\ndirection = \"in\"\nstop_value = 0\n",
     "io.toml:11: 'stop_value' is for an output"},
    {"loss rule on an output",
     std::string(kDevice) + "[[point]]\nvariable = \"LEVEL_OUT\"\ndevice = \"rio1\"\ntable = \"holding_register\"\naddress = 0\ntype = \"UINT\"\ndirection = \"out\"\non_loss = \"hold\"\n",
     "io.toml:11: 'on_loss' is for an input"},
    {"scale of three",
     std::string(kDevice) + "[[point]]\nvariable = \"LEVEL\"\ndevice = \"rio1\"\ntable = \"input_register\"\naddress = 0\ntype = \"UINT\"\ndirection = \"in\"\nscale = [0, 1, 2]\n",
     "io.toml:11: 'scale' is four numbers"},
    {"scale over nothing",
     std::string(kDevice) + "[[point]]\nvariable = \"LEVEL\"\ndevice = \"rio1\"\ntable = \"input_register\"\naddress = 0\ntype = \"UINT\"\ndirection = \"in\"\nscale = [5, 5, 0, 100]\n",
     "io.toml:11: 'scale': RAW_LOW and RAW_HIGH must differ"},
    {"overlapping outputs",
     std::string(kDevice) +
         "[[point]]\nvariable = \"LEVEL\"\ndevice = \"rio1\"\ntable = \"holding_register\"\naddress = 0\ntype = \"DINT\"\ndirection = \"out\"\n"
         "[[point]]\nvariable = \"LEVEL_OUT\"\ndevice = \"rio1\"\ntable = \"holding_register\"\naddress = 1\ntype = \"UINT\"\ndirection = \"out\"\n",
     "io.toml:11: the output overlaps the output at line 4 (holding_register 0)"},
    {"a point written [point]", std::string(kDevice) + "[point]\nvariable = \"LEVEL\"\n", "io.toml:4: 'point' must be written [[point]]"},
};

TEST(IoConfig, EachBadFileIsRefusedWithItsLineAndReason)
{
    for (const BadFile &bad : kBadFiles) {
        // All cases fail at the same source lines, so without this trace a failure would not say
        // which file was accepted or misreported.
        SCOPED_TRACE(bad.what);
        try {
            parse(bad.text);
            // Records the failure and lets the loop go on to the remaining cases, where FAIL would
            // leave the test. An exception of a type other than IoConfigError is not caught here
            // and ends the test as failed.
            ADD_FAILURE() << "accepted";
        } catch (const IoConfigError &e) {
            // rfind with position 0 can match at the very start or not at all, so 0 means "starts
            // with". The rest of the message stays free: the syntax case expects just "io.toml:1:
            // " and leaves the wording to the TOML parser.
            EXPECT_EQ(std::string(e.what()).rfind(bad.message, 0), 0u) << e.what();
        }
    }
}

// The two devices split the work: rio1 leaves out several keys to show their defaults, while drive
// sets the serial ones. The points likewise cover one input with a loss rule and one output with a
// stop value and a scale.
TEST(IoConfig, AGoodFileReadsBackWithItsDefaults)
{
    const IoConfig c = parse(R"(# the pump station
[[device]]
name = "rio1"
address = "tcp://[::1]:1502"
poll = "20ms"
word_order = "low-first"

[[device]]
name = "drive"
address = "rtu:/dev/ttyUSB0"
unit = 3
baud = 9600
parity = "none"
stop_bits = 2

[[point]]
variable = "high_request"
device = "rio1"
table = "Discrete_Input"   # names in any case
address = 0
type = "bool"
direction = "in"
on_loss = "value"
loss_value = false
loss_after = 3

[[point]]
variable = "LEVEL_OUT"
device = "drive"
table = "holding_register"
address = 7
type = "UINT"
direction = "out"
stop_value = 0
scale = [0, 10000, 0.0, 100.0]
)");
    // ASSERT and not EXPECT, because the next line indexes both devices and must not run with
    // fewer.
    ASSERT_EQ(c.devices.size(), 2u);
    const DeviceConfig &rio = c.devices[0], &drive = c.devices[1];
    // The brackets around an IPv6 address are dropped, and the port is what follows the colon
    // behind them: "[::1]:1502" gives "::1" and "1502". The port is kept as text.
    EXPECT_EQ(rio.host, "::1");
    EXPECT_EQ(rio.port, "1502");
    EXPECT_EQ(rio.poll, std::chrono::milliseconds(20));
    // The file gives rio1 no timeout, retries, max_registers or refresh, so these four checks pin
    // the reader's defaults: 200 ms, 1, 125 and 1000 ms. Whoever changes a default has to change
    // it here too.
    EXPECT_EQ(rio.timeout, std::chrono::milliseconds(200));
    EXPECT_EQ(rio.retries, 1);
    EXPECT_EQ(rio.word_order, WordOrder::LowFirst);
    EXPECT_EQ(rio.max_registers, 125u);
    EXPECT_EQ(rio.refresh, std::chrono::milliseconds(1000));
    // No key says that a device is serial. It follows from the rtu: scheme, and the rest of the
    // address becomes the path.
    EXPECT_TRUE(drive.serial);
    EXPECT_EQ(drive.path, "/dev/ttyUSB0");
    EXPECT_FALSE(drive.poll.has_value()) << "no poll: the program's base period";
    EXPECT_EQ(drive.baud, 9600);
    EXPECT_EQ(drive.parity, Parity::None);
    EXPECT_EQ(drive.stop_bits, 2);
    ASSERT_EQ(c.points.size(), 2u);
    const PointConfig &in = c.points[0], &out = c.points[1];
    EXPECT_EQ(in.table, Table::DiscreteInput);
    EXPECT_EQ(in.on_loss, LossRule::Value);
    // loss_value is written as false and read back as the number 0: a BOOL point keeps its values
    // as numbers, like the other types.
    EXPECT_EQ(in.loss_value, 0);
    EXPECT_EQ(in.loss_after, 3);
    // A point refers to its device by position in the list, not by name. "drive" is the second
    // [[device]], so its index is 1.
    EXPECT_EQ(out.device, 1u);
    EXPECT_EQ(out.stop_value, 0);
    // The scale is optional and has to be there before it is dereferenced below. Its last number,
    // 100.0, is the value that belongs to the raw 10000.
    ASSERT_TRUE(out.scale.has_value());
    EXPECT_EQ(out.scale->value_high, 100.0);
    // A point remembers the line of its [[point]] heading, not the line of one of its keys.
    EXPECT_EQ(out.line, 27u);
}

TEST(IoConfig, AFileThatCannotBeReadNamesItself)
{
    const VariableList variables = test_variables();
    for (const char *path : {"/nonexistent/io.toml", "/"}) {
        try {
            read_io_config(path, variables);
            // FAIL leaves the test at once, so if the first path is accepted the second is not
            // tried.
            FAIL() << path;
        } catch (const IoConfigError &e) {
            EXPECT_EQ(std::string(e.what()).rfind(std::string(path) + ":1: ", 0), 0u) << e.what();
        }
    }
}

// Keeps the shipped example in step with the program: a variable renamed in the program but not in
// the example is an unknown variable and makes the read throw. A device or point added to the
// example needs the counts below changed.
TEST(IoConfig, ThePumpStationExampleReadsAgainstTheProgram)
{
    // This list comes from the build directory, not from test_variables(), so the test needs the
    // CSV file to have been built first.
    const VariableList program = VariableList::load(PLC_BINARY_DIR "/plc_module_variables.csv");
    const IoConfig c = read_io_config(PLC_SOURCE_DIR "/examples/pump-station/io.toml", program);
    EXPECT_EQ(c.devices.size(), 1u);
    EXPECT_EQ(c.points.size(), 6u);
}

// Sets the three fields that the plans and the codec tests vary and leaves the others at their
// defaults. Nothing is validated, so points may overlap here, as the read plan test needs.
PointConfig point(Table table, uint32_t address, PointType type = PointType::Uint)
{
    PointConfig p;
    p.table = table;
    p.address = address;
    // A coil or discrete input is BOOL whatever type was passed, so point(Table::Coil, 0) takes
    // one bit although the default type is UINT.
    p.type = is_bit_table(table) ? PointType::Bool : type;
    return p;
}

// The read plan: (table, address, count) per request.
TEST(IoPlans, ReadsMergeTouchingRangesOfOneTableWithinTheLimitAndNeverCrossAGap)
{
    // The order is mixed on purpose: register 12 comes before 11, and the coils come after the
    // holding registers. The expected plans are sorted by table and then address, so a planner
    // that relied on the order of the file would fail.
    const std::vector<PointConfig> points = {
        point(Table::HoldingRegister, 10, PointType::Dint),  // 10-11
        point(Table::HoldingRegister, 12),                   // touches: one request
        point(Table::HoldingRegister, 11),                   // inside: nothing more
        point(Table::HoldingRegister, 14),                   // a gap at 13: a second request
        point(Table::Coil, 0), point(Table::Coil, 1), point(Table::Coil, 2),
        point(Table::InputRegister, 0), point(Table::InputRegister, 1), point(Table::InputRegister, 2),
    };
    // The planner takes pointers, which point into the vector above. That vector is const and
    // lives to the end of the test, so they stay valid.
    std::vector<const PointConfig *> in;
    for (const PointConfig &p : points)
        in.push_back(&p);
    struct Expected {
        Table table;
        uint32_t address, count;
    };
    // Reduces each block to table, address and count, so that a whole plan is compared in one
    // step. Whatever else a block holds is not checked here.
    auto shape = [](const std::vector<Block> &blocks) {
        std::vector<std::tuple<Table, uint32_t, uint32_t>> out;
        for (const Block &b : blocks)
            out.emplace_back(b.table, b.address, b.count);
        return out;
    };
    using T = std::tuple<Table, uint32_t, uint32_t>;
    // max_registers 2 splits the input registers; max_bits 2 the coils.
    EXPECT_EQ(shape(plan_reads(in, 2, 2)),
              (std::vector<T>{T{Table::Coil, 0, 2}, T{Table::Coil, 2, 1}, T{Table::HoldingRegister, 10, 2},
                              T{Table::HoldingRegister, 12, 1}, T{Table::HoldingRegister, 14, 1},
                              T{Table::InputRegister, 0, 2}, T{Table::InputRegister, 2, 1}}));
    // With room to spare, 10-11, 11 and 12 become one request of 3 registers from 10, and 14 stays
    // apart because nobody asked for 13. With the limit of 2 above, register 12 would have made
    // that request 3 long and so starts its own, while the DINT at 10-11 stays whole.
    EXPECT_EQ(shape(plan_reads(in, 125, 2000)),
              (std::vector<T>{T{Table::Coil, 0, 3}, T{Table::HoldingRegister, 10, 3}, T{Table::HoldingRegister, 14, 1},
                              T{Table::InputRegister, 0, 3}}));
    // Writes join only what follows on directly (overlaps are refused in the file).
    const std::vector<PointConfig> outs = {point(Table::HoldingRegister, 0, PointType::Dint),
                                           point(Table::HoldingRegister, 2), point(Table::HoldingRegister, 4)};
    // The DINT fills 0 and 1 and the UINT at 2 follows on, giving one write of 3 registers.
    // Register 4 needs its own write: one request across the gap would also have to send a value
    // for register 3, which no point provides.
    std::vector<const PointConfig *> out;
    for (const PointConfig &p : outs)
        out.push_back(&p);
    EXPECT_EQ(shape(plan_writes(out, 125)),
              (std::vector<T>{T{Table::HoldingRegister, 0, 3}, T{Table::HoldingRegister, 4, 1}}));
}

TEST(IoCodec, ValuesGoOutAndComeBackThroughTheirWireTypesScalesAndWordOrders)
{
    // The number sent and the number read back are separate fields because a value outside the
    // type's range does not survive: 70000 as a UINT goes out as 65535 and is read back as that.
    struct Case {
        PointType type;
        WordOrder order;
        std::optional<Scale> scale;
        double value;          // the program's number
        std::vector<uint16_t> registers;
        double back;           // what the same registers read as
    };
    // Raw 0 to 10000 stands for 0 to 100, so 42.5 goes out as 42.5 / 100 * 10000 = 4250. The ends
    // fix the slope and are no limits: 200 goes out as 20000, which still fits a UINT.
    const Scale percent{0, 10000, 0, 100};
    // The 32-bit rows can be checked by hand: -100000 in two's complement is 0xFFFE7960, so
    // high-first sends 0xFFFE and then 0x7960, and low-first swaps the two words. 4000000000 is
    // 0xEE6B2800, which would not fit a signed 32-bit number.
    const Case cases[] = {
        {PointType::Uint, WordOrder::HighFirst, std::nullopt, 50000, {50000}, 50000},
        {PointType::Uint, WordOrder::HighFirst, std::nullopt, 70000, {65535}, 65535},   // held in range
        {PointType::Uint, WordOrder::HighFirst, std::nullopt, -5, {0}, 0},
        {PointType::Int, WordOrder::HighFirst, std::nullopt, -2, {0xFFFE}, -2},
        {PointType::Dint, WordOrder::HighFirst, std::nullopt, -100000, {0xFFFE, 0x7960}, -100000},
        {PointType::Dint, WordOrder::LowFirst, std::nullopt, -100000, {0x7960, 0xFFFE}, -100000},
        {PointType::Udint, WordOrder::HighFirst, std::nullopt, 4000000000.0, {0xEE6B, 0x2800}, 4000000000.0},
        {PointType::Real, WordOrder::HighFirst, std::nullopt, 1.5, {0x3FC0, 0x0000}, 1.5},
        {PointType::Uint, WordOrder::HighFirst, percent, 42.5, {4250}, 42.5},
        {PointType::Uint, WordOrder::HighFirst, percent, 200, {20000}, 200},
    };
    for (const Case &c : cases) {
        PointConfig p = point(Table::HoldingRegister, 0, c.type);
        p.scale = c.scale;
        // Two registers are enough for the widest type in the cases. Both start at 0 for each
        // case, so nothing is left over from the one before.
        uint16_t registers[2] = {0, 0};
        uint8_t bits[1] = {0};
        encode_point(p, c.order, c.value, bits, registers);
        // Takes as many registers as the type is wide, so a one-register type is not compared with
        // the unused second one.
        const std::vector<uint16_t> written(registers, registers + point_width(c.type));
        EXPECT_EQ(written, c.registers) << point_type_name(c.type) << " " << c.value;
        // Decodes the expected registers and not the ones just written, so that equal mistakes in
        // both directions cannot cancel out. The comparison allows the last few bits of a double
        // to differ, as scaling may round.
        EXPECT_DOUBLE_EQ(decode_point(p, c.order, bits, c.registers.data()), c.back) << point_type_name(c.type);
    }
    // A BOOL inside a register, which the reader allows for inputs but not for outputs, so just
    // the decoding is tested. Bits count from 0 at the low end: 0x0008 is 1 shifted left by 3. The
    // bit array may be null here because the point lies in a register table.
    PointConfig bit = point(Table::InputRegister, 0, PointType::Bool);
    bit.bit = 3;
    const uint16_t word = 0x0008;
    EXPECT_EQ(decode_point(bit, WordOrder::HighFirst, nullptr, &word), 1);
    // The session's texts: integers rounded, a REAL as the float it becomes.
    EXPECT_EQ(value_text(ValueKind::Dint, 41.6), "42");
    // A number other than 1 still gives TRUE: 2 is not refused or cut to its lowest bit.
    EXPECT_EQ(value_text(ValueKind::Bool, 2), "TRUE");
    // The float nearest to 0.1 is about 0.10000000149, and nine significant digits of it give this
    // text. Nine digits are enough to get the same float back from any REAL.
    EXPECT_EQ(value_text(ValueKind::Real, 0.1), "0.100000001");
}

} // namespace
} // namespace plc_host::io
