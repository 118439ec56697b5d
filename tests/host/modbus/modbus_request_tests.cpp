// SPDX-License-Identifier: Apache-2.0
// modbus_request_tests.cpp - the Modbus request handler's table, in process:
// each request (function code and data) against a map over a fixed process
// image, with the exact answer it must get (the response, an exception, or
// none), and the writes and releases the image is asked for. The frames go
// through a socket pair, as the server's connections hand them over; the
// spawned end-to-end tests (tests/modbus) cover the server's wiring.
#include "host/modbus/frame_reader.h"
#include "host/modbus/request_handler.h"

#include "plc_module.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

using namespace plc_host;
using namespace plc_host::modbus;

namespace {

using Bytes = std::vector<uint8_t>;

// The list is built on the first call and lives to the end of the process, so the map and the
// snapshots can both be made from the same entries. An entry's place matters: FakeImage pairs it
// with the value at the same position.
const VariableList &variables()
{
    static const VariableList list = VariableList::from({
        {0, "FLAG", PLC_TYPE_BOOL, ValueKind::Bool},
        {1, "HELD", PLC_TYPE_BOOL, ValueKind::Bool},
        {2, "SMALL", PLC_TYPE_SINT, ValueKind::Sint},
        {3, "COUNT", PLC_TYPE_UINT, ValueKind::Uint},
        {4, "LEVEL", PLC_TYPE_DINT, ValueKind::Dint},
        {5, "DELAY", PLC_TYPE_TIME, ValueKind::Time},
        {6, "STATE", PLC_TYPE_UINT, ValueKind::Uint},
        {7, "RATIO", 0 /* REAL */, ValueKind::Real},
    });
    return list;
}

// Holding registers 0 to 7 are mapped without a gap, and LEVEL, DELAY and RATIO take two each, so
// a read of two registers from 7 runs off the end. HELD appears three times among the coils and
// inputs, once each to force, to release and to tell whether it is forced. Neighbours with
// different access, such as SMALL (rw) and COUNT (force), serve the cases where one write spans
// both.
constexpr const char *kMap = "name,table,address,count,type,access\n"
                             "FLAG,coil,0,1,BOOL,rw\n"
                             "HELD,coil,1,1,BOOL,force\n"
                             "HELD,coil,2,1,BOOL,release\n"
                             "HELD,discrete_input,0,1,BOOL,forced\n"
                             "SMALL,holding_register,0,1,SINT,rw\n"
                             "COUNT,holding_register,1,1,UINT,force\n"
                             "LEVEL,holding_register,2,2,DINT,rw\n"
                             "DELAY,holding_register,4,2,TIME,rw\n"
                             "RATIO,holding_register,6,2,REAL,rw\n"
                             "STATE,input_register,0,1,UINT,r\n";

// One snapshot of fixed values (HELD forced); what the handler asks of the
// image is recorded; writes are checked as the session checks them.
class FakeImage : public ProcessImage {
public:
    FakeImage()
    {
        auto s = std::make_shared<ValueSnapshot>();
        // The order is that of variables(). The numbers show sign and word order on the wire: -5
        // reads as 0xFFFB, -70000 as the words 0xFFFE 0xEE90, 3 s and 500000000 ns as 3500 ms or
        // 0x0DAC, and 0.25 as the float 0x3E800000.
        const Value values[] = {Value{true},           Value{false},           Value{int64_t{-5}},
                                Value{int64_t{65535}}, Value{int64_t{-70000}}, Value{TimeValue{3, 500000000}},
                                Value{int64_t{7}},     Value{0.25}};
        for (uint32_t i = 0; i < 8; ++i) {
            s->layout.push_back(variables().at(i));
            s->values.push_back(values[i]);
            // HELD is forced while its value is false, so its coil reads 0 and its discrete input
            // reads 1. An answer that mixed up the two would show.
            s->forced.push_back(i == 1);
        }
        snapshot_ = s;
    }
    // A stopped program has no snapshot. Clearing running_ therefore changes both this and
    // running().
    SnapshotPtr latest() const override { return running_ ? snapshot_ : nullptr; }
    void write(WriteKind kind, const std::vector<WriteItem> &items) override
    {
        std::string set = kind == WriteKind::Hold ? "hold" : "once";
        // The items are joined into one entry, recorded after the last of them has parsed. If one
        // throws, calls stays as it was, which is how a refused write is told from one carried
        // out.
        for (const WriteItem &item : items) {
            (void)parse_force_value(item.variable->kind, item.text); // throws std::invalid_argument
            set += " " + item.variable->name + "=" + item.text;
        }
        calls.push_back(set);
    }
    // Unlike latest(), this does not look at running_, so a release is recorded for a stopped
    // program too.
    void release(const Variable &variable) override { calls.push_back("release " + variable.name); }
    bool running() const override { return running_; }

    bool running_ = true;
    std::vector<std::string> calls;

private:
    SnapshotPtr snapshot_;
};

ModbusMap make_map()
{
    std::istringstream in(kMap);
    return ModbusMap::parse(in, "test map", variables());
}

// The handler on one end of a socket pair, the test as the client on the other.
class Connection {
public:
    // The handler answers for unit 1 and sends the high word of a two-register value first. It
    // counts into counters_, which the tests read back through counters().
    Connection(FakeImage &image, const ModbusMap &map) : handler_(image, map, WordOrder::HighFirst, 1, counters_)
    {
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_), 0);
        // The context never connects or listens, so it needs no address or port. It is there for
        // libmodbus to write its answers, on the socket it is given next.
        ctx_ = modbus_new_tcp(nullptr, 0);
        modbus_set_socket(ctx_, fds_[0]);
    }
    ~Connection()
    {
        // modbus_free releases the context but does not close its socket, so both ends are closed
        // here by hand.
        modbus_free(ctx_);
        close(fds_[0]);
        close(fds_[1]);
    }
    // A copy would free the context and close the descriptors a second time.
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    // The answer's PDU to a request's PDU for the unit ({} when none came).
    Bytes ask(const Bytes &pdu, uint8_t unit = 1)
    {
        // The header holds the transaction id 0x1234, protocol 0, the length and the unit. The
        // length counts the unit byte as well as the PDU: a PDU of 5 bytes gives 6, in a frame of
        // 12.
        Bytes frame = {0x12, 0x34, 0, 0, static_cast<uint8_t>((pdu.size() + 1) >> 8),
                       static_cast<uint8_t>(pdu.size() + 1), unit};
        frame.insert(frame.end(), pdu.begin(), pdu.end());
        // The handler runs in the test's own thread. Its answer waits in the socket's buffer until
        // read_frame fetches it below, so no second thread is needed.
        const Outcome outcome = handler_.answer(ctx_, frame.data(), static_cast<int>(frame.size()), *scratch_);
        // Without an answer nothing arrives on the socket, and reading it would only wait for the
        // timeout.
        if (outcome != Outcome::Answered)
            return {};
        uint8_t answer[kMaxFrameLength];
        int length = 0;
        const FrameTimes times{std::chrono::milliseconds(5000), std::chrono::milliseconds(5000)};
        EXPECT_EQ(read_frame(fds_[1], answer, length, times), FrameStatus::Frame);
        // The shortest frame is the 7-byte header and a function code.
        EXPECT_GE(length, 8);
        EXPECT_EQ(Bytes(answer, answer + 2), Bytes({0x12, 0x34})) << "the request's transaction id";
        EXPECT_EQ(answer[6], unit);
        return Bytes(answer + kMbapHeaderLength, answer + length);
    }
    const ServerCounters &counters() const { return counters_; }

private:
    // Members are built in the order of declaration, so the counters must stand before the handler
    // that is given them.
    ServerCounters counters_;
    RequestHandler handler_;
    // One scratch mapping serves all requests of the connection. The deleter is a plain function
    // pointer that make_scratch() supplies.
    std::unique_ptr<modbus_mapping_t, void (*)(modbus_mapping_t *)> scratch_ = RequestHandler::make_scratch();
    int fds_[2] = {-1, -1};
    modbus_t *ctx_ = nullptr;
};

// A case that leaves calls out expects the image to be asked for nothing, as the reads and the
// refused writes do.
struct Case {
    const char *what;
    Bytes request;              // the PDU: function code and data
    Bytes answer;               // the PDU expected back
    std::vector<std::string> calls = {}; // what the image was asked to do
};

// An exception answer is the function code with its top bit set, then the code: function 0x03 with
// code 2 gives 0x83 0x02.
Bytes exception(uint8_t function, uint8_t code) { return {static_cast<uint8_t>(function | 0x80), code}; }

TEST(ModbusRequests, EachRequestGetsItsAnswerOrException)
{
    // FakeImage records writes but never changes its snapshot, so no case depends on those before
    // it, and "read and write" still reads the old LEVEL. Worked values: 0xFF9C is -100, 0x012C is
    // 300 and too large for a SINT, 0x0001 0x1171 is 65536 + 4465 = 70001, and 0x07D1 is 2001
    // coils, one above the protocol's limit of 2000.
    const Case cases[] = {
        // Reads: values big-endian, high word first; one snapshot.
        {"read the coils", {0x01, 0, 0, 0, 3}, {0x01, 1, 0x01}}, // FLAG 1, HELD 0, release coil 0
        {"read a forced flag", {0x02, 0, 0, 0, 1}, {0x02, 1, 0x01}},
        {"read SINT, UINT, DINT", {0x03, 0, 0, 0, 4}, {0x03, 8, 0xFF, 0xFB, 0xFF, 0xFF, 0xFF, 0xFE, 0xEE, 0x90}},
        {"read a TIME in ms and a REAL", {0x03, 0, 4, 0, 4}, {0x03, 8, 0, 0, 0x0D, 0xAC, 0x3E, 0x80, 0, 0}},
        {"read the low half of a DINT", {0x03, 0, 3, 0, 1}, {0x03, 2, 0xEE, 0x90}},
        {"read an input register", {0x04, 0, 0, 0, 1}, {0x04, 2, 0, 7}},
        {"read past the map", {0x03, 0, 7, 0, 2}, exception(0x03, 2)},
        {"read where nothing is mapped", {0x04, 0, 1, 0, 1}, exception(0x04, 2)},
        {"read no registers", {0x03, 0, 0, 0, 0}, exception(0x03, 3)},
        {"read 126 registers", {0x03, 0, 0, 0, 126}, exception(0x03, 3)},
        {"read 2001 coils", {0x01, 0, 0, 0x07, 0xD1}, exception(0x01, 3)},
        // Writes: once for rw, held for force, release coils release.
        {"write a coil", {0x05, 0, 0, 0xFF, 0}, {0x05, 0, 0, 0xFF, 0}, {"once FLAG=1"}},
        {"force through a coil", {0x05, 0, 1, 0, 0}, {0x05, 0, 1, 0, 0}, {"hold HELD=0"}},
        {"release through a coil", {0x05, 0, 2, 0xFF, 0}, {0x05, 0, 2, 0xFF, 0}, {"release HELD"}},
        {"a release coil written 0", {0x05, 0, 2, 0, 0}, {0x05, 0, 2, 0, 0}},
        {"a coil value not ON or OFF", {0x05, 0, 0, 0x12, 0x34}, exception(0x05, 3)},
        {"write coils of two accesses", {0x0F, 0, 0, 0, 2, 1, 0x03}, exception(0x0F, 2)},
        {"coils' byte count wrong", {0x0F, 0, 0, 0, 1, 2, 0x01, 0}, exception(0x0F, 3)},
        {"write a read-only flag", {0x05, 0, 9, 0xFF, 0}, exception(0x05, 2)},
        {"write a SINT", {0x06, 0, 0, 0xFF, 0x9C}, {0x06, 0, 0, 0xFF, 0x9C}, {"once SMALL=-100"}},
        {"a SINT out of range", {0x06, 0, 0, 0x01, 0x2C}, exception(0x06, 3)},
        {"write half a DINT", {0x06, 0, 2, 0, 5}, exception(0x06, 3)},
        {"write a DINT", {0x10, 0, 2, 0, 2, 4, 0, 1, 0x11, 0x71}, {0x10, 0, 2, 0, 2}, {"once LEVEL=70001"}},
        {"write over two accesses", {0x10, 0, 0, 0, 2, 4, 0, 1, 0, 2}, exception(0x10, 2)},
        {"write past the map", {0x10, 0, 7, 0, 2, 4, 0, 0, 0, 0}, exception(0x10, 2)},
        {"registers' byte count wrong", {0x10, 0, 2, 0, 2, 3, 0, 1, 0x11}, exception(0x10, 3)},
        {"a TIME below 0", {0x10, 0, 4, 0, 2, 4, 0xFF, 0xFF, 0xFF, 0xFF}, exception(0x10, 3)},
        {"an input register", {0x06, 0, 0x40, 0, 1}, exception(0x06, 2)},
        // Read/write multiple registers writes before it reads.
        {"read and write", {0x17, 0, 2, 0, 2, 0, 0, 0, 1, 2, 0, 7},
         {0x17, 4, 0xFF, 0xFE, 0xEE, 0x90}, {"once SMALL=7"}},
        {"read and write, the read past the map", {0x17, 0, 7, 0, 2, 0, 0, 0, 1, 2, 0, 7}, exception(0x17, 2)},
        // Functions not served.
        {"read exception status", {0x07}, exception(0x07, 1)},
        {"diagnostics, return query data: an echo", {0x08, 0, 0, 0x12, 0x34, 0x56}, {0x08, 0, 0, 0x12, 0x34, 0x56}},
        {"diagnostics, another sub-function", {0x08, 0, 1, 0, 0}, exception(0x08, 1)},
        {"diagnostics without a sub-function", {0x08, 0}, exception(0x08, 3)},
        {"report server id with data", {0x11, 0}, exception(0x11, 3)},
        {"function 0", {0x00}, exception(0x00, 1)},
        {"encapsulated, not 14", {0x2B, 0x0D, 0}, exception(0x2B, 1)},
        {"device identification, an object not there", {0x2B, 0x0E, 4, 3}, exception(0x2B, 2)},
    };
    // The connection is declared last so that it is destroyed first, while the image and map its
    // handler was given still exist.
    FakeImage image;
    const ModbusMap map = make_map();
    Connection connection(image, map);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Emptied before each request, so the comparison below sees the calls of this case alone.
        image.calls.clear();
        EXPECT_EQ(connection.ask(c.request), c.answer);
        EXPECT_EQ(image.calls, c.calls);
    }
    // The counters are summed over all their entries, so this checks how many exceptions were
    // counted, not under which entry.
    uint64_t exceptions = 0;
    for (const auto &count : connection.counters().exceptions)
        exceptions += count.load();
    // The expected number comes from the table itself: an answer whose first byte has the top bit
    // set is an exception. New cases need no change here, but each must have a non-empty answer.
    uint64_t expected = 0;
    for (const Case &c : cases)
        expected += (c.answer[0] & 0x80) != 0;
    EXPECT_EQ(exceptions, expected);
}

TEST(ModbusRequests, AStoppedProgramGivesException4OtherUnitsNoAnswerAndTheRunIndicatorFollows)
{
    FakeImage image;
    const ModbusMap map = make_map();
    Connection connection(image, map);
    // 0xFFFB is SMALL's -5, so the request was carried out and not merely acknowledged.
    EXPECT_EQ(connection.ask({0x03, 0, 0, 0, 1}, 0), (Bytes{0x03, 2, 0xFF, 0xFB})) << "unit 0 is answered";
    EXPECT_EQ(connection.ask({0x03, 0, 0, 0, 1}, 255), (Bytes{0x03, 2, 0xFF, 0xFB})) << "unit 255 too";
    EXPECT_EQ(connection.ask({0x03, 0, 0, 0, 1}, 8), Bytes{}) << "another unit's request";
    EXPECT_EQ(connection.counters().other_unit.load(), 1u) << "counted all the same";
    // Report server id: the unit, the run indicator, then "plc-host MAJOR.MINOR".
    const auto server_id = [&] {
        // The first four bytes are the function code, the byte count, the unit and the run
        // indicator, and the rest is text. A shorter answer gives an empty pair, so that the
        // comparisons fail instead of the slicing running past the end.
        const Bytes answer = connection.ask({0x11});
        return answer.size() < 4 ? std::pair(Bytes{}, std::string())
                                 : std::pair(Bytes(answer.begin(), answer.begin() + 4),
                                             std::string(answer.begin() + 4, answer.end()));
    };
    const auto [running, about] = server_id();
    // The byte count covers the unit and the run indicator as well as the text, hence the 2.
    EXPECT_EQ(running, (Bytes{0x11, static_cast<uint8_t>(2 + about.size()), 1, 0xFF}));
    EXPECT_EQ(about.rfind("plc-host ", 0), 0u) << about;
    // From here latest() gives null. Report server id must still answer, with the same text length
    // and an indicator of 0.
    image.running_ = false;
    EXPECT_EQ(server_id().first, (Bytes{0x11, static_cast<uint8_t>(2 + about.size()), 1, 0x00})) << "stopped";
    EXPECT_EQ(connection.ask({0x03, 0, 0, 0, 1}), exception(0x03, 4));
    EXPECT_EQ(connection.ask({0x01, 0, 0, 0, 1}), exception(0x01, 4));
    EXPECT_EQ(connection.ask({0x05, 0, 0, 0xFF, 0}), exception(0x05, 4));
    EXPECT_EQ(connection.ask({0x05, 0, 2, 0xFF, 0}), (Bytes{0x05, 0, 2, 0xFF, 0})) << "a release needs no program";
    // The refused write of FLAG must not have reached the image: FakeImage would have recorded it
    // even while stopped.
    EXPECT_EQ(image.calls, std::vector<std::string>{"release HELD"});
}

} // namespace
