// request_handler.h - the answer to one Modbus request, over the session.
//
// libmodbus receives and frames every request and sends every answer; this
// piece decides what the answer is. It checks the frame header that
// libmodbus does not check over TCP (protocol id, length, unit id), the
// function, the quantity, the addresses against the map and the written
// values against the variables' types, in the order the protocol gives its
// exceptions. A read is served from one session snapshot, so all values of
// one response come from one debug buffer; a write becomes one set of
// session forces, applied whole.
#pragma once

#include "host/modbus/map.h"
#include "host/modbus/register_codec.h"
#include "host/core/session.h"

#include <modbus/modbus.h>

#include <cstdint>
#include <memory>

namespace plc_host::modbus {

enum class Outcome {
    Answered,  // a response or an exception went out
    Ignored,   // another unit's request: no answer
    Close,     // a malformed frame or a failed send: drop the connection
};

class RequestHandler {
public:
    // owner: the client, as forces and the audit trail show it.
    RequestHandler(Session &session, const ModbusMap &map, WordOrder order, int unit, Owner owner);

    // A per-connection scratch table for modbus_reply, large enough for any
    // single request; its start addresses are moved to each request's.
    static std::unique_ptr<modbus_mapping_t, void (*)(modbus_mapping_t *)> make_scratch();

    // Answers a request that modbus_receive returned (length bytes, full ADU).
    Outcome answer(modbus_t *ctx, const uint8_t *request, int length, modbus_mapping_t &scratch) const;

private:
    struct Request;
    Outcome read_bits(modbus_t *ctx, const Request &r, Table table, modbus_mapping_t &scratch) const;
    Outcome read_registers(modbus_t *ctx, const Request &r, Table table, modbus_mapping_t &scratch) const;
    Outcome write_coils(modbus_t *ctx, const Request &r, modbus_mapping_t &scratch) const;
    Outcome write_registers(modbus_t *ctx, const Request &r, modbus_mapping_t &scratch) const;
    bool apply_whole(std::vector<Change> &changes) const;

    Session &session_;
    const ModbusMap &map_;
    WordOrder order_;
    int unit_;
    Owner owner_;
};

} // namespace plc_host::modbus
