// SPDX-License-Identifier: Apache-2.0
// modbus_fuzz.cpp - arbitrary bytes from a Modbus TCP client, read frame by
// frame by the server's frame reader and answered by its request handler,
// over a map with an entry of every table, type and access and a fixed set
// of values.
//
// The input is the byte stream a client sends on one connection; it goes
// through a socket pair, so the reader meets it as the server does (whole,
// cut anywhere, with headers that break the rules). Every answer must be
// one well-formed frame with the request's transaction id and unit, and
// the function code (or it with the exception bit and a code of 1 to 4);
// nothing may crash or read or write outside a buffer. Seeds: valid
// requests of each function (tests/fuzz/modbus_seeds.py writes them).
#include "host/modbus/frame_reader.h"
#include "host/modbus/request_handler.h"

#include "plc_module.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <vector>

using namespace plc_host;
using namespace plc_host::modbus;

namespace {

const VariableList &variables()
{
    static const VariableList list = VariableList::from({
        {0, "FLAG", PLC_TYPE_BOOL, ValueKind::Bool},
        {1, "HELD", PLC_TYPE_BOOL, ValueKind::Bool},
        {2, "SMALL", PLC_TYPE_SINT, ValueKind::Sint},
        {3, "COUNT", PLC_TYPE_UINT, ValueKind::Uint},
        {4, "LEVEL", PLC_TYPE_DINT, ValueKind::Dint},
        {5, "DELAY", PLC_TYPE_TIME, ValueKind::Time},
        {6, "NAME", PLC_TYPE_STRING, ValueKind::String},
        {7, "STATE", PLC_TYPE_UINT, ValueKind::Uint},
        {8, "RATIO", 0 /* REAL */, ValueKind::Real},
    });
    return list;
}

constexpr const char *kMap = "name,table,address,count,type,access\n"
                             "FLAG,coil,0,1,BOOL,rw\n"
                             "HELD,coil,1,1,BOOL,force\n"
                             "HELD,coil,2,1,BOOL,release\n"
                             "HELD,discrete_input,0,1,BOOL,forced\n"
                             "SMALL,holding_register,0,1,SINT,rw\n"
                             "COUNT,holding_register,1,1,UINT,force\n"
                             "LEVEL,holding_register,2,2,DINT,rw\n"
                             "DELAY,holding_register,4,2,TIME,rw\n"
                             "NAME,holding_register,6,8,STRING,rw\n"
                             "COUNT,coil,3,1,BOOL,release\n"
                             "STATE,input_register,0,1,UINT,r\n"
                             "RATIO,holding_register,14,2,REAL,rw\n";

// A fixed image: every variable in one snapshot; writes checked as the
// session checks them.
class FixedImage : public ProcessImage {
public:
    FixedImage()
    {
        auto s = std::make_shared<ValueSnapshot>();
        const Value values[] = {Value{true},          Value{false},           Value{int64_t{-5}},
                                Value{int64_t{65535}}, Value{int64_t{-70000}}, Value{TimeValue{3, 500000000}},
                                Value{std::string("a name that is longer than sixteen characters")},
                                Value{int64_t{7}}, Value{0.25}};
        for (uint32_t i = 0; i < 9; ++i) {
            s->layout.push_back(variables().at(i));
            s->values.push_back(values[i]);
            s->forced.push_back(i == 1);
        }
        snapshot_ = s;
    }
    SnapshotPtr latest() const override { return snapshot_; }
    void write(WriteKind, const std::vector<WriteItem> &items) override
    {
        for (const WriteItem &item : items)
            (void)parse_force_value(item.variable->kind, item.text);
    }
    void release(const Variable &) override {}
    bool running() const override { return true; }

private:
    SnapshotPtr snapshot_;
};

struct Fixture {
    ModbusMap map;
    FixedImage image;
    ServerCounters counters;
    std::unique_ptr<modbus_mapping_t, void (*)(modbus_mapping_t *)> scratch = RequestHandler::make_scratch();

    static ModbusMap make_map()
    {
        std::istringstream in(kMap);
        return ModbusMap::parse(in, "fuzz map", variables());
    }
    Fixture() : map(make_map()) {}
};

// Reads the one answer to a frame from the client's end and checks it.
void check_answer(int fd, const uint8_t *request)
{
    uint8_t answer[kMaxFrameLength];
    int length = 0;
    if (read_frame(fd, answer, length, FrameTimes{std::chrono::milliseconds(1000), std::chrono::milliseconds(1000)}) !=
        FrameStatus::Frame)
        std::abort(); // no answer, or not a frame
    const bool same_header = answer[0] == request[0] && answer[1] == request[1] && answer[6] == request[6];
    const uint8_t function = answer[7];
    const bool echo = function == request[7];
    const bool exception = function == (request[7] | 0x80) && length == 9 && answer[8] >= 1 && answer[8] <= 4;
    if (!same_header || !(echo || exception))
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static Fixture fixture;
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return 0;
    const int server = pair[0], peer = pair[1];
    // The whole stream is in the socket before the first frame is read.
    const int buffer = 1 << 20;
    setsockopt(peer, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    std::size_t sent = 0;
    while (sent < size) {
        const ssize_t n = send(peer, data + sent, size - sent, MSG_NOSIGNAL);
        if (n <= 0)
            break;
        sent += static_cast<std::size_t>(n);
    }
    shutdown(peer, SHUT_WR);

    modbus_t *ctx = modbus_new_tcp(nullptr, 0);
    modbus_set_socket(ctx, server);
    const RequestHandler handler(fixture.image, fixture.map, WordOrder::HighFirst, 1, fixture.counters);
    const FrameTimes times{std::chrono::milliseconds(1000), std::chrono::milliseconds(1000)};
    uint8_t frame[kMaxFrameLength];
    for (;;) {
        int length = 0;
        if (read_frame(server, frame, length, times) != FrameStatus::Frame)
            break;
        const Outcome outcome = handler.answer(ctx, frame, length, *fixture.scratch);
        if (outcome == Outcome::Close)
            break;
        if (outcome == Outcome::Answered)
            check_answer(peer, frame);
    }
    modbus_free(ctx);
    close(server);
    close(peer);
    return 0;
}
