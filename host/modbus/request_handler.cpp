// request_handler.cpp - the answer to one Modbus request, over the session.
#include "host/modbus/request_handler.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace plc_host::modbus {

namespace {

// The protocol's limits on one request's quantity.
constexpr uint32_t kMaxReadBits = MODBUS_MAX_READ_BITS;             // 2000
constexpr uint32_t kMaxWriteBits = MODBUS_MAX_WRITE_BITS;           // 1968
constexpr uint32_t kMaxReadRegisters = MODBUS_MAX_READ_REGISTERS;   // 125
constexpr uint32_t kMaxWriteRegisters = MODBUS_MAX_WRITE_REGISTERS; // 123
constexpr int kBroadcastUnit = 0;
constexpr int kNoUnit = 255; // what a TCP client sends when the unit does not matter

// The codes are compared with the first byte after the header. The range test in answer() relies
// on 0x01 to 0x06 being consecutive.
constexpr uint8_t kReadCoils = 0x01, kReadDiscreteInputs = 0x02, kReadHoldingRegisters = 0x03,
                  kReadInputRegisters = 0x04, kWriteSingleCoil = 0x05, kWriteSingleRegister = 0x06,
                  kWriteMultipleCoils = 0x0F, kWriteMultipleRegisters = 0x10;

// Modbus sends the high byte first whatever the host's byte order: 0x01, 0x2C is 300. The caller
// must know that two bytes are there.
uint16_t word_at(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// A refused request keeps its connection; only a failed send ends it.
Outcome send_exception(modbus_t *ctx, const uint8_t *adu, unsigned code)
{
    return modbus_reply_exception(ctx, adu, code) < 0 ? Outcome::Close : Outcome::Answered;
}

// The part of an entry that falls inside [address, address + count).
std::pair<uint32_t, uint32_t> overlap(const MapEntry &e, uint32_t address, uint32_t count)
{
    // An entry at 10 and 11 (end 12) and a read of 3 from address 11 give {11, 12}. The end is
    // exclusive, so the caller's loop runs once.
    return {std::max(e.address, address), std::min(e.end(), address + count)};
}

// A write's variables and their checked bytes, forced only once all passed.
using Forces = std::vector<Change>;

} // namespace

// The fields of a request, read from an ADU that libmodbus has framed.
struct RequestHandler::Request {
    // Borrowed from the caller's receive buffer, so a Request is only good during the answer()
    // call that fills it.
    const uint8_t *adu = nullptr;
    int length = 0;
    uint8_t function = 0;
    uint32_t address = 0;
    uint32_t count = 0;               // quantity; 1 for the single writes
    // Element 0 belongs to the request's first address. It stays empty when the byte count is
    // wrong, so the write methods must test bad_byte_count before they index it.
    std::vector<uint16_t> written;    // one word per written bit or register
    bool bad_value = false;           // a single coil write neither 0x0000 nor 0xFF00
    // Kept as a flag and not answered at once, because the write methods first report a table that
    // has nothing writable.
    bool bad_byte_count = false;
};

// The session and the map are kept by reference and must outlive the handler; the owner is its own
// copy.
RequestHandler::RequestHandler(Session &session, const ModbusMap &map, WordOrder order, int unit, Owner owner)
    : session_(session), map_(map), order_(order), unit_(unit), owner_(std::move(owner)) {}

std::unique_ptr<modbus_mapping_t, void (*)(modbus_mapping_t *)> RequestHandler::make_scratch()
{
    // Each of the four tables has room for the largest read, so an offset below a checked quantity
    // fits. They start at address 0 here, and each request moves the start of the table it uses.
    modbus_mapping_t *m = modbus_mapping_new_start_address(0, kMaxReadBits, 0, kMaxReadBits, 0, kMaxReadRegisters, 0,
                                                           kMaxReadRegisters);
    if (m == nullptr)
        throw std::bad_alloc();
    return {m, modbus_mapping_free};
}

// Checks run from the outside in: header, unit, frame shape, then the function's own method. The
// scratch table is overwritten although the method is const, so two threads must not share one.
Outcome RequestHandler::answer(modbus_t *ctx, const uint8_t *adu, int length, modbus_mapping_t &scratch) const
{
    // libmodbus frames a TCP request by its function code alone; a header
    // that disagrees with it (protocol id, length) means a malformed frame.
    const int header = modbus_get_header_length(ctx);
    // The header's length field counts what follows its first six bytes, the unit id included: a
    // 12-byte read request carries 6. The size test comes first so that the header bytes and the
    // function code can be read.
    if (length < header + 1 || word_at(adu + 2) != 0 || word_at(adu + 4) != length - 6)
        return Outcome::Close;
    // The unit id is the last byte of the TCP header, right before the function code.
    const int unit = adu[header - 1];
    if (unit != unit_ && unit != kBroadcastUnit && unit != kNoUnit)
        return Outcome::Ignored;

    Request r;
    r.adu = adu;
    r.length = length;
    r.function = adu[header];
    // Codes from 0x80 up mark exception responses, so no request can carry one; the connection is
    // dropped instead of answered.
    if (r.function == 0 || r.function >= 0x80)
        return Outcome::Close;
    const uint8_t *pdu = adu + header;
    const bool has_range = r.function >= kReadCoils && r.function <= kWriteSingleRegister;
    const bool has_data = r.function == kWriteMultipleCoils || r.function == kWriteMultipleRegisters;
    // A write of two registers has a byte count of 4 and must be 7 + 6 + 4 = 17 bytes long. The
    // shorter test stands before pdu[5] is read, and the exact match keeps the data loops below
    // inside the frame.
    if ((has_range && length < header + 5) || (has_data && (length < header + 6 || length != header + 6 + pdu[5])))
        return Outcome::Close;
    if (has_range || has_data) {
        r.address = word_at(pdu + 1);
        // For the two single writes this field is the value and not a quantity, so their cases set
        // count to 1 afterwards.
        r.count = word_at(pdu + 3);
    }
    switch (r.function) {
    case kReadCoils: return read_bits(ctx, r, Table::Coil, scratch);
    case kReadDiscreteInputs: return read_bits(ctx, r, Table::DiscreteInput, scratch);
    case kReadHoldingRegisters: return read_registers(ctx, r, Table::HoldingRegister, scratch);
    case kReadInputRegisters: return read_registers(ctx, r, Table::InputRegister, scratch);
    case kWriteSingleCoil: {
        const uint16_t value = word_at(pdu + 3);
        r.count = 1;
        // 0xFF00 becomes 1 and everything else 0; bad_value makes write_coils refuse the other
        // values before this word is used.
        r.written = {static_cast<uint16_t>(value == 0xFF00)};
        r.bad_value = value != 0xFF00 && value != 0x0000;
        return write_coils(ctx, r, scratch);
    }
    case kWriteMultipleCoils:
        // Coils are packed eight to a byte, rounded up: 10 coils need (10 + 7) / 8 = 2 bytes.
        r.bad_byte_count = pdu[5] != (r.count + 7) / 8;
        // The lowest bit of a byte is its first coil, so coil 9 of the request is bit 1 of data
        // byte 1. With a wrong byte count the loop does not run, as the quantity could point past
        // the frame.
        for (uint32_t i = 0; !r.bad_byte_count && i < r.count; ++i)
            r.written.push_back((pdu[6 + i / 8] >> (i % 8)) & 1);
        return write_coils(ctx, r, scratch);
    case kWriteSingleRegister:
        r.count = 1;
        r.written = {word_at(pdu + 3)};
        return write_registers(ctx, r, scratch);
    case kWriteMultipleRegisters:
        // The byte count is one byte and the product is formed in 32 bits, so a huge quantity
        // cannot wrap round to a match.
        r.bad_byte_count = pdu[5] != 2 * r.count;
        for (uint32_t i = 0; !r.bad_byte_count && i < r.count; ++i)
            r.written.push_back(word_at(pdu + 6 + 2 * i));
        return write_registers(ctx, r, scratch);
    default:
        return send_exception(ctx, adu, MODBUS_EXCEPTION_ILLEGAL_FUNCTION);
    }
}

Outcome RequestHandler::read_bits(modbus_t *ctx, const Request &r, Table table, modbus_mapping_t &scratch) const
{
    // The quantity is checked before the addresses, which fixes the exception for a request that
    // fails both. It also bounds the offsets into the scratch table.
    if (r.count < 1 || r.count > kMaxReadBits)
        return send_exception(ctx, r.adu, MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
    const MapRange range = map_.find(table, r.address, r.count);
    if (!range.complete)
        return send_exception(ctx, r.adu, MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS);
    const SnapshotPtr snapshot = session_.latest(); // one buffer for the whole response
    uint8_t *bits = table == Table::Coil ? scratch.tab_bits : scratch.tab_input_bits;
    for (const MapEntry *e : range.entries) {
        // Before the first snapshot, or when it lacks the variable, value is null and the whole
        // read fails; no partial answer goes out.
        const Value *value = snapshot ? snapshot->find(e->variable->index) : nullptr;
        if (value == nullptr || !std::holds_alternative<bool>(*value))
            return send_exception(ctx, r.adu, MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE);
        // Stored relative to the request: coil 105 in a read from 100 is bits[5]. The table's
        // start is set to the same address below, so modbus_reply finds it there.
        bits[e->address - r.address] = std::get<bool>(*value) ? 1 : 0;
    }
    (table == Table::Coil ? scratch.start_bits : scratch.start_input_bits) = static_cast<int>(r.address);
    // modbus_reply takes the function and the range from the request itself and builds the
    // response out of the scratch table.
    return modbus_reply(ctx, r.adu, r.length, &scratch) < 0 ? Outcome::Close : Outcome::Answered;
}

Outcome RequestHandler::read_registers(modbus_t *ctx, const Request &r, Table table, modbus_mapping_t &scratch) const
{
    if (r.count < 1 || r.count > kMaxReadRegisters)
        return send_exception(ctx, r.adu, MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
    // One gap in the range refuses the whole read; unmapped registers are not filled with zeros.
    const MapRange range = map_.find(table, r.address, r.count);
    if (!range.complete)
        return send_exception(ctx, r.adu, MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS);
    const SnapshotPtr snapshot = session_.latest(); // one buffer for the whole response
    uint16_t *registers = table == Table::HoldingRegister ? scratch.tab_registers : scratch.tab_input_registers;
    for (const MapEntry *e : range.entries) {
        const Value *value = snapshot ? snapshot->find(e->variable->index) : nullptr;
        if (value == nullptr)
            return send_exception(ctx, r.adu, MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE);
        uint16_t words[2] = {};
        encode_registers(*value, e->variable->kind, order_, words);
        // A read may start or end inside a 32-bit entry; it gets that half.
        const auto [first, end] = overlap(*e, r.address, r.count);
        // The two offsets differ when the read starts inside an entry. For a DINT at 10 and a read
        // of one register from 11, registers[0] gets words[1].
        for (uint32_t a = first; a < end; ++a)
            registers[a - r.address] = words[a - e->address];
    }
    (table == Table::HoldingRegister ? scratch.start_registers : scratch.start_input_registers) =
        static_cast<int>(r.address);
    return modbus_reply(ctx, r.adu, r.length, &scratch) < 0 ? Outcome::Close : Outcome::Answered;
}

// All entries of one request reach the program in one cycle.
bool RequestHandler::apply_whole(std::vector<Change> &changes) const
{
    // The changes are moved into the session, so the caller's vector is spent afterwards. Only
    // invalid_argument is turned into false; other exceptions pass through.
    try {
        session_.apply(ChangeKind::Force, std::move(changes), owner_);
        return true;
    } catch (const std::invalid_argument &) {
        return false;
    }
}

// The refusals come in a fixed order: function, quantity and value, address, then the program's
// state. Forces are built only after these, and applied together at the end.
Outcome RequestHandler::write_coils(modbus_t *ctx, const Request &r, modbus_mapping_t &scratch) const
{
    if (!map_.has_writable(Table::Coil))
        return send_exception(ctx, r.adu, MODBUS_EXCEPTION_ILLEGAL_FUNCTION);
    if (r.bad_value || r.bad_byte_count || r.count < 1 || r.count > kMaxWriteBits)
        return send_exception(ctx, r.adu, MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
    const MapRange range = map_.find(Table::Coil, r.address, r.count);
    // One read-only coil in the range refuses the whole request, so the writable ones beside it
    // stay as they were.
    if (!range.complete || std::any_of(range.entries.begin(), range.entries.end(),
                                       [](const MapEntry *e) { return !e->writable; }))
        return send_exception(ctx, r.adu, MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS);
    if (!session_.running()) // the program is stopped: nothing to write into
        return send_exception(ctx, r.adu, MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE);
    Forces forces;
    // Each coil goes through the session's value parser as the text "1" or "0", the same path that
    // register writes take.
    for (const MapEntry *e : range.entries)
        forces.push_back({e->variable, session_.parse_value(*e->variable, r.written[e->address - r.address] ? "1" : "0")});
    if (!apply_whole(forces))
        return send_exception(ctx, r.adu, MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
    // modbus_reply also stores the written bits in the table it is given and answers with an
    // address exception when they fall outside it. The start is moved so that they fit; the
    // program gets its values from the forces, not from here.
    scratch.start_bits = static_cast<int>(r.address);
    return modbus_reply(ctx, r.adu, r.length, &scratch) < 0 ? Outcome::Close : Outcome::Answered;
}

Outcome RequestHandler::write_registers(modbus_t *ctx, const Request &r, modbus_mapping_t &scratch) const
{
    // Asked of the whole table: without a single writable holding register the function counts as
    // unsupported, whatever address was sent.
    if (!map_.has_writable(Table::HoldingRegister))
        return send_exception(ctx, r.adu, MODBUS_EXCEPTION_ILLEGAL_FUNCTION);
    if (r.bad_byte_count || r.count < 1 || r.count > kMaxWriteRegisters)
        return send_exception(ctx, r.adu, MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
    const MapRange range = map_.find(Table::HoldingRegister, r.address, r.count);
    if (!range.complete || std::any_of(range.entries.begin(), range.entries.end(),
                                       [](const MapEntry *e) { return !e->writable; }))
        return send_exception(ctx, r.adu, MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS);
    if (!session_.running()) // the program is stopped: nothing to write into
        return send_exception(ctx, r.adu, MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE);
    Forces forces;
    // Nothing is forced inside this loop, so a refusal at the third entry leaves the first two
    // untouched. A write to 11 alone is refused when a DINT lies at 10 and 11, because that entry
    // starts before the request.
    for (const MapEntry *e : range.entries) {
        // Half a DINT or TIME is not a value of the cell's type.
        if (e->address < r.address || e->end() > r.address + r.count)
            return send_exception(ctx, r.adu, MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
        const auto text = registers_to_force_text(e->variable->kind, &r.written[e->address - r.address], order_);
        // Registers that form no value and text that the session refuses end in the same
        // exception; the throw joins the two paths.
        try {
            if (!text)
                throw std::invalid_argument("no value of the type");
            forces.push_back({e->variable, session_.parse_value(*e->variable, *text)});
        } catch (const std::invalid_argument &) {
            return send_exception(ctx, r.adu, MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
        }
    }
    if (!apply_whole(forces))
        return send_exception(ctx, r.adu, MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
    // As for coils, modbus_reply writes the registers into the scratch table, which must cover the
    // request's addresses.
    scratch.start_registers = static_cast<int>(r.address);
    return modbus_reply(ctx, r.adu, r.length, &scratch) < 0 ? Outcome::Close : Outcome::Answered;
}

} // namespace plc_host::modbus
