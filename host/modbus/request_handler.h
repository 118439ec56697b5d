// SPDX-License-Identifier: Apache-2.0
// request_handler.h - the answer to one whole Modbus TCP frame.
//
// The server reads each frame itself (frame_reader.h) and hands it here
// complete; this piece decides the answer and sends it: the standard
// functions through libmodbus's reply over a scratch table, read/write
// multiple registers (23) and device identification (43/14) as their own
// small replies. It checks the function, the PDU's shape, the quantity,
// the addresses against the map and the written values against the
// variables' types, in the order the protocol gives its exceptions. A read
// is served from one snapshot, so all values of one response come from one
// debug buffer; the entries one write covers change together, as one set.
//
// The handler reaches the program only through a ProcessImage, so that it
// runs as well over the session as over a fixed image (the fuzz target).
#pragma once

#include "host/modbus/counters.h"
#include "host/modbus/map.h"
#include "host/modbus/register_codec.h"
#include "host/session/session.h"

#include <modbus/modbus.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace plc_host::modbus {

// A frame: the 7-byte MBAP header (transaction, protocol 0, length, unit)
// and a PDU of 1..255 bytes; the length field counts the unit and the PDU.
constexpr int kMbapHeaderLength = 7;
constexpr unsigned kMinFrameLengthField = 2;
constexpr unsigned kMaxFrameLengthField = 256;
constexpr int kMaxFrameLength = 6 + kMaxFrameLengthField;

enum class Outcome {
    Answered,  // a response or an exception went out
    Ignored,   // another unit's request: no answer
    Close,     // a frame that breaks the MBAP rules, or a failed send
};

// How a write lands: once (the program may overwrite it next cycle), or held
// until released.
enum class WriteKind { Once, Hold };

struct WriteItem {
    const Variable *variable;
    std::string text;          // as the session's value checks take it
};

// What the handler needs of the running program, for one client.
class ProcessImage {
public:
    virtual ~ProcessImage() = default;
    // The newest values; nullptr before the first buffer.
    virtual SnapshotPtr latest() const = 0;
    // All items in one step, or none: throws std::invalid_argument when a
    // text does not fit its variable.
    virtual void write(WriteKind kind, const std::vector<WriteItem> &items) = 0;
    // Ends a variable's force, whoever set it; nothing when it is not forced.
    virtual void release(const Variable &variable) = 0;
    // Whether the program runs (it may be stopped and started in place).
    virtual bool running() const = 0;
};

// What function 43/14 tells about the device.
struct DeviceIdentity {
    std::string vendor;
    std::string product_code;
    std::string revision;      // "MAJOR.MINOR"
};
DeviceIdentity default_identity(); // this project's name and version

class RequestHandler {
public:
    RequestHandler(ProcessImage &image, const ModbusMap &map, WordOrder order, int unit, ServerCounters &counters,
                   DeviceIdentity identity = default_identity());

    // A per-connection scratch table for modbus_reply, large enough for any
    // single request; its start addresses are moved to each request's.
    static std::unique_ptr<modbus_mapping_t, void (*)(modbus_mapping_t *)> make_scratch();

    // Answers one whole frame (length bytes: header and PDU) on ctx's socket.
    Outcome answer(modbus_t *ctx, const uint8_t *frame, int length, modbus_mapping_t &scratch) const;

private:
    struct Request;
    Outcome dispatch(const Request &r, modbus_mapping_t &scratch) const;
    Outcome read_bits(const Request &r, Table table, modbus_mapping_t &scratch) const;
    Outcome read_registers(const Request &r, Table table, modbus_mapping_t &scratch) const;
    Outcome write_coils(const Request &r, modbus_mapping_t &scratch) const;
    Outcome write_registers(const Request &r, modbus_mapping_t &scratch) const;
    Outcome write_and_read_registers(const Request &r) const;
    Outcome identify_device(const Request &r) const;
    Outcome report_server_id(const Request &r) const;

    // 0 when the registers were good and written, else the exception code.
    unsigned write_words(Table table, uint32_t address, const std::vector<uint16_t> &words) const;
    // 0 when every register was filled from one snapshot, else the exception code.
    unsigned fill_registers(Table table, uint32_t address, uint32_t count, uint16_t *out) const;
    Outcome exception(const Request &r, unsigned code) const;
    Outcome reply(const Request &r, modbus_mapping_t &scratch) const;
    Outcome send_pdu(const Request &r, const std::vector<uint8_t> &pdu) const;

    ProcessImage &image_;
    const ModbusMap &map_;
    WordOrder order_;
    int unit_;
    ServerCounters &counters_;
    DeviceIdentity identity_;
};

} // namespace plc_host::modbus
