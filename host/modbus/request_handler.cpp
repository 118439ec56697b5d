// SPDX-License-Identifier: Apache-2.0
// request_handler.cpp - the answer to one whole Modbus TCP frame.
#include "host/modbus/request_handler.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#ifndef PLC_PROJECT_VERSION
// Used only when the build does not define the version; default_identity then reports the revision
// "0.0".
#define PLC_PROJECT_VERSION "0.0.0"
#endif

namespace plc_host::modbus {

namespace {

// The protocol's limits on one request's quantity.
constexpr uint32_t kMaxReadBits = MODBUS_MAX_READ_BITS;             // 2000
constexpr uint32_t kMaxWriteBits = MODBUS_MAX_WRITE_BITS;           // 1968
constexpr uint32_t kMaxReadRegisters = MODBUS_MAX_READ_REGISTERS;   // 125
constexpr uint32_t kMaxWriteRegisters = MODBUS_MAX_WRITE_REGISTERS; // 123
constexpr uint32_t kMaxReadWriteWrites = MODBUS_MAX_WR_WRITE_REGISTERS; // 121
// Requests to this unit are handled and answered exactly like those to the configured one.
constexpr int kBroadcastUnit = 0;
constexpr int kNoUnit = 255; // what a TCP client sends when the unit does not matter

constexpr uint8_t kReadCoils = 0x01, kReadDiscreteInputs = 0x02, kReadHoldingRegisters = 0x03,
                  kReadInputRegisters = 0x04, kWriteSingleCoil = 0x05, kWriteSingleRegister = 0x06,
                  kWriteMultipleCoils = 0x0F, kWriteMultipleRegisters = 0x10, kReadWriteRegisters = 0x17,
                  kEncapsulatedInterface = 0x2B, kDiagnostics = 0x08, kReportServerId = 0x11;
constexpr uint16_t kReturnQueryData = 0x0000; // the diagnostics sub-function served: an echo
constexpr uint8_t kRunIndicatorOn = 0xFF, kRunIndicatorOff = 0x00;
constexpr uint8_t kReadDeviceIdentification = 0x0E;
// Conformity: the basic objects, as a stream and one by one.
constexpr uint8_t kBasicConformity = 0x81;
// Access codes 1 to 3 ask for a stream of objects, 4 for a single one; identify_device refuses any
// other code.
constexpr uint8_t kIndividualAccess = 4;
// Also the size of the object table in identify_device, so a new object needs both this count and
// an entry there.
constexpr uint8_t kBasicObjects = 3; // vendor name, product code, revision

// None of these codes is 0, which lets fill_registers and write_words return 0 for success and a
// code otherwise.
constexpr unsigned kIllegalFunction = MODBUS_EXCEPTION_ILLEGAL_FUNCTION;
constexpr unsigned kIllegalAddress = MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS;
constexpr unsigned kIllegalValue = MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
constexpr unsigned kServerFailure = MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE;

// Modbus sends the high byte first: 0x01, 0x2C reads as 300. The caller must know that two bytes
// are there; dispatch checks the PDU's length before the handlers use this.
uint16_t word_at(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

void put_word(std::vector<uint8_t> &out, uint16_t word)
{
    out.push_back(static_cast<uint8_t>(word >> 8));
    out.push_back(static_cast<uint8_t>(word & 0xFF));
}

// The part of an entry that falls inside [address, address + count).
std::pair<uint32_t, uint32_t> overlap(const MapEntry &e, uint32_t address, uint32_t count)
{
    // The result is a half-open range and is meaningful only for an entry that touches the
    // request. An entry at 10 with count 2, read from 11 for 3 addresses, gives 11 and 12: one
    // register.
    return {std::max(e.address, address), std::min(e.end(), address + count)};
}

// Whether a variable is forced in a snapshot (its layout is sorted by index).
bool forced_in(const ValueSnapshot &snapshot, uint32_t index)
{
    const auto it = std::lower_bound(snapshot.layout.begin(), snapshot.layout.end(), index,
                                     [](const Variable *v, uint32_t i) { return v->index < i; });
    // lower_bound stops at the first index not below the wanted one. Looking for 7 among 2, 5, 9
    // lands on 9, so equality has to be checked; a variable missing from the layout counts as not
    // forced.
    if (it == snapshot.layout.end() || (*it)->index != index)
        return false;
    // The forced flags run parallel to the layout, so the position found there, not the variable's
    // index, selects the flag.
    const auto position = static_cast<std::size_t>(it - snapshot.layout.begin());
    return position < snapshot.forced.size() && snapshot.forced[position];
}

} // namespace

DeviceIdentity default_identity()
{
    const std::string version = PLC_PROJECT_VERSION;
    // Keeps major and minor only: "1.4.2" becomes "1.4". With fewer than two dots the search
    // yields npos and substr keeps the whole string.
    const auto second_dot = version.find('.', version.find('.') + 1);
    return {"plc_module", "plc-host", version.substr(0, second_dot)};
}

// A frame taken apart: its header fields and its PDU.
struct RequestHandler::Request {
    modbus_t *ctx = nullptr;
    // The frame and PDU pointers refer to the caller's buffer, so a Request must not outlive the
    // call to answer that built it.
    const uint8_t *frame = nullptr;
    int length = 0;
    uint8_t function = 0;
    const uint8_t *pdu = nullptr;   // function code first
    std::size_t pdu_length = 0;
};

RequestHandler::RequestHandler(ProcessImage &image, const ModbusMap &map, WordOrder order, int unit,
                               ServerCounters &counters, DeviceIdentity identity)
    : image_(image), map_(map), order_(order), unit_(unit), counters_(counters), identity_(std::move(identity)) {}

std::unique_ptr<modbus_mapping_t, void (*)(modbus_mapping_t *)> RequestHandler::make_scratch()
{
    // Sized for the largest reads, 2000 bits and 125 registers, which also covers the largest
    // writes of 1968 and 123. The tables start at 0 here, but each handler that replies through
    // libmodbus moves the start to the requested address, so a small buffer serves the whole
    // address space.
    modbus_mapping_t *m = modbus_mapping_new_start_address(0, kMaxReadBits, 0, kMaxReadBits, 0, kMaxReadRegisters, 0,
                                                           kMaxReadRegisters);
    if (m == nullptr)
        throw std::bad_alloc();
    // libmodbus allocated the mapping, so its own free function goes along as the deleter.
    return {m, modbus_mapping_free};
}

// Checks the header, filters by unit id and hands the PDU to dispatch. A malformed header yields
// Close, since the frame boundaries can no longer be relied on; a frame for another unit yields
// Ignored and no reply is sent. The scratch mapping is overwritten by requests, so two calls must
// not use the same one at once.
Outcome RequestHandler::answer(modbus_t *ctx, const uint8_t *frame, int length, modbus_mapping_t &scratch) const
{
    // The frame reader has checked the header already; a frame from
    // anywhere else is checked the same way.
    if (length < kMbapHeaderLength + 1 || length > kMaxFrameLength || word_at(frame + 2) != 0 ||
        word_at(frame + 4) != length - 6)
        return Outcome::Close;
    // Frames with a bad header are not counted, while those for another unit count both here and
    // in other_unit.
    counters_.requests.fetch_add(1, std::memory_order_relaxed);
    const int unit = frame[kMbapHeaderLength - 1];
    if (unit != unit_ && unit != kBroadcastUnit && unit != kNoUnit) {
        counters_.other_unit.fetch_add(1, std::memory_order_relaxed);
        return Outcome::Ignored;
    }
    Request r;
    r.ctx = ctx;
    r.frame = frame;
    r.length = length;
    r.pdu = frame + kMbapHeaderLength;
    r.pdu_length = static_cast<std::size_t>(length - kMbapHeaderLength);
    // The length check above requires at least one byte after the header, so the function code is
    // present.
    r.function = r.pdu[0];
    return dispatch(r, scratch);
}

Outcome RequestHandler::dispatch(const Request &r, modbus_mapping_t &scratch) const
{
    // The PDU's shape for the function: a request that is too short or too
    // long for it (or whose byte count disagrees with its data) gets
    // exception 3 and never reaches libmodbus.
    const std::size_t n = r.pdu_length;
    // This switch only validates; the second one runs the handler. A new function needs a case in
    // both, because the default here refuses unknown codes and the default there goes to
    // identify_device.
    switch (r.function) {
    case kReadCoils:
    case kReadDiscreteInputs:
    case kReadHoldingRegisters:
    case kReadInputRegisters:
    case kWriteSingleCoil:
    case kWriteSingleRegister:
        if (n != 5)
            return exception(r, kIllegalValue);
        break;
    case kWriteMultipleCoils:
    case kWriteMultipleRegisters:
        // The minimum is tested first so that the byte count at offset 5 lies inside the PDU. Ten
        // coils take 2 data bytes, so n must be 8. Whether the byte count suits the quantity is
        // left to the write handlers.
        if (n < 6 || n != 6u + r.pdu[5])
            return exception(r, kIllegalValue);
        break;
    case kReadWriteRegisters:
        // Function code, two address and quantity pairs and the byte count make 10 bytes before
        // the data.
        if (n < 10 || n != 10u + r.pdu[9])
            return exception(r, kIllegalValue);
        break;
    case kDiagnostics:
        // The function code and the two-byte sub-function must be there before word_at may read
        // it; the data that follows may have any length the frame allows.
        if (n < 3)
            return exception(r, kIllegalValue);
        if (word_at(r.pdu + 1) != kReturnQueryData)
            return exception(r, kIllegalFunction);
        break;
    case kReportServerId:
        if (n != 1)
            return exception(r, kIllegalValue);
        break;
    case kEncapsulatedInterface:
        // Another type of encapsulated request is an unsupported function, whereas a wrong length
        // for the supported type is a bad value, so the type is tested first.
        if (n < 2 || r.pdu[1] != kReadDeviceIdentification)
            return exception(r, kIllegalFunction);
        if (n != 4)
            return exception(r, kIllegalValue);
        break;
    default:
        return exception(r, kIllegalFunction);
    }
    switch (r.function) {
    case kReadCoils: return read_bits(r, Table::Coil, scratch);
    case kReadDiscreteInputs: return read_bits(r, Table::DiscreteInput, scratch);
    case kReadHoldingRegisters: return read_registers(r, Table::HoldingRegister, scratch);
    case kReadInputRegisters: return read_registers(r, Table::InputRegister, scratch);
    case kWriteSingleCoil:
    case kWriteMultipleCoils: return write_coils(r, scratch);
    case kWriteSingleRegister:
    case kWriteMultipleRegisters: return write_registers(r, scratch);
    case kReadWriteRegisters: return write_and_read_registers(r);
    case kDiagnostics: return send_pdu(r, std::vector<uint8_t>(r.pdu, r.pdu + n)); // the query echoed whole
    case kReportServerId: return report_server_id(r);
    // Only the encapsulated interface request gets here, as the first switch has returned for
    // every code not listed.
    default: return identify_device(r);
    }
}

// Fills the scratch table from the snapshot and lets libmodbus build the response from it.
// Refusals come in a fixed order: bad quantity, then an address without an entry, then no usable
// value.
Outcome RequestHandler::read_bits(const Request &r, Table table, modbus_mapping_t &scratch) const
{
    const uint32_t address = word_at(r.pdu + 1), count = word_at(r.pdu + 3);
    if (count < 1 || count > kMaxReadBits)
        return exception(r, kIllegalValue);
    // The address and count are 32-bit, so a range that runs past 65535 does not wrap round to low
    // addresses.
    const MapRange range = map_.find(table, address, count);
    if (!range.complete)
        return exception(r, kIllegalAddress);
    const SnapshotPtr snapshot = image_.latest(); // one buffer for the whole response
    if (!snapshot)
        return exception(r, kServerFailure);
    uint8_t *bits = table == Table::Coil ? scratch.tab_bits : scratch.tab_input_bits;
    for (const MapEntry *e : range.entries) {
        bool bit = false;
        if (e->access == Access::Forced) {
            bit = forced_in(*snapshot, e->variable->index);
        } else if (e->access != Access::Release) { // a release coil reads 0
            const Value *value = snapshot->find(e->variable->index);
            // Checked before std::get, which would throw on another type; the client gets a server
            // failure instead.
            if (value == nullptr || !std::holds_alternative<bool>(*value))
                return exception(r, kServerFailure);
            bit = std::get<bool>(*value);
        }
        // Bits are stored relative to the request: coil 20 in a read from 16 goes to slot 4. The
        // table's start is set to the same address below, so libmodbus finds it there.
        bits[e->address - address] = bit ? 1 : 0;
    }
    (table == Table::Coil ? scratch.start_bits : scratch.start_input_bits) = static_cast<int>(address);
    return reply(r, scratch);
}

// Writes the registers of [address, address + count) to out, which must hold count words, and
// returns 0 or an exception code. Both the plain read and the combined write and read use it. On
// failure out may be partly filled, and the callers then discard it.
unsigned RequestHandler::fill_registers(Table table, uint32_t address, uint32_t count, uint16_t *out) const
{
    const MapRange range = map_.find(table, address, count);
    if (!range.complete)
        return kIllegalAddress;
    const SnapshotPtr snapshot = image_.latest(); // one buffer for the whole response
    for (const MapEntry *e : range.entries) {
        // Without a snapshot each lookup counts as a missing value, which ends in a server
        // failure.
        const Value *value = snapshot ? snapshot->find(e->variable->index) : nullptr;
        if (value == nullptr)
            return kServerFailure;
        // Every entry is encoded whole, even if only part of it is wanted, so the buffer must hold
        // the largest count a map entry may have.
        uint16_t words[kMaxStringRegisters] = {};
        encode_registers(*value, e->variable->kind, order_, words, e->count);
        // A read may start or end inside an entry; it gets that part.
        const auto [first, end] = overlap(*e, address, count);
        // Two offsets are at work: out is relative to the request, words to the entry. For a DINT
        // at 10 read from 11, out[0] takes words[1].
        for (uint32_t a = first; a < end; ++a)
            out[a - address] = words[a - e->address];
    }
    return 0;
}

Outcome RequestHandler::read_registers(const Request &r, Table table, modbus_mapping_t &scratch) const
{
    const uint32_t address = word_at(r.pdu + 1), count = word_at(r.pdu + 3);
    if (count < 1 || count > kMaxReadRegisters)
        return exception(r, kIllegalValue);
    // Chosen by table because the start address set after the fill must belong to the same table
    // that libmodbus will read.
    uint16_t *registers = table == Table::HoldingRegister ? scratch.tab_registers : scratch.tab_input_registers;
    if (const unsigned code = fill_registers(table, address, count, registers))
        return exception(r, code);
    (table == Table::HoldingRegister ? scratch.start_registers : scratch.start_input_registers) =
        static_cast<int>(address);
    return reply(r, scratch);
}

// Shared by coil and register writes; for coils each word is one bit, 0 or 1. Returns 0 or an
// exception code. The checks on addresses, access and partial entries run before the first change,
// so a request they refuse changes nothing. Callers pass at least one word, so a complete range
// has a front entry.
unsigned RequestHandler::write_words(Table table, uint32_t address, const std::vector<uint16_t> &words) const
{
    const auto count = static_cast<uint32_t>(words.size());
    const MapRange range = map_.find(table, address, count);
    if (!range.complete)
        return kIllegalAddress;
    // One request changes entries of one access only, so that it is one
    // set of one kind.
    const Access access = range.entries.front()->access;
    // The first entry's access sets the rule for all: a range with a Write coil next to a Force
    // coil is refused as an illegal address, even though either could be written alone.
    for (const MapEntry *e : range.entries)
        if (!e->writable() || e->access != access)
            return kIllegalAddress;
    // Writing only one register of a DINT would need the other half from elsewhere, so an entry
    // must lie wholly inside the range. With a DINT at 10, a write of 11 and 12 is refused.
    for (const MapEntry *e : range.entries)
        if (e->address < address || e->end() > address + count) // part of a DINT, TIME or STRING
            return kIllegalValue;
    // Handled before the running check, so forces can be released while the program is stopped.
    // Only coils written as 1 act; a 0 is accepted and does nothing.
    if (access == Access::Release) {
        for (const MapEntry *e : range.entries)
            if (words[e->address - address] != 0)
                image_.release(*e->variable);
        return 0;
    }
    if (!image_.running()) // the program is stopped: nothing to write into
        return kServerFailure;
    std::vector<WriteItem> items;
    items.reserve(range.entries.size());
    // All texts are made before anything is written, so one value that cannot be read, such as a
    // negative TIME, refuses the whole request.
    for (const MapEntry *e : range.entries) {
        const uint16_t *first = &words[e->address - address];
        auto text = is_bit_table(table) ? std::optional<std::string>(*first ? "1" : "0")
                                        : registers_to_value_text(e->variable->kind, first, e->count, order_);
        if (!text)
            return kIllegalValue;
        items.push_back({e->variable, std::move(*text)});
    }
    // The image gets all items in one call. Its invalid_argument means a refused value and becomes
    // exception 3; other exceptions pass through to the caller.
    try {
        image_.write(access == Access::Force ? WriteKind::Hold : WriteKind::Once, items);
    } catch (const std::invalid_argument &) {
        return kIllegalValue;
    }
    return 0;
}

Outcome RequestHandler::write_coils(const Request &r, modbus_mapping_t &scratch) const
{
    // A map without any writable coil makes the function itself unsupported, so this is exception
    // 1 whatever the address.
    if (!map_.has_writable(Table::Coil))
        return exception(r, kIllegalFunction);
    const uint32_t address = word_at(r.pdu + 1);
    std::vector<uint16_t> bits;
    if (r.function == kWriteSingleCoil) {
        const uint16_t value = word_at(r.pdu + 3);
        // The protocol knows just these two words for a single coil; a plain 0x0001 is refused.
        if (value != 0xFF00 && value != 0x0000)
            return exception(r, kIllegalValue);
        bits.push_back(value == 0xFF00);
    } else {
        const uint32_t count = word_at(r.pdu + 3);
        // The byte count is rounded up to whole bytes: 10 coils need (10 + 7) / 8 = 2.
        if (count < 1 || count > kMaxWriteBits || r.pdu[5] != (count + 7) / 8)
            return exception(r, kIllegalValue);
        for (uint32_t i = 0; i < count; ++i)
            bits.push_back((r.pdu[6 + i / 8] >> (i % 8)) & 1);
    }
    if (const unsigned code = write_words(Table::Coil, address, bits))
        return exception(r, code);
    // The write has already gone to the image. libmodbus also stores the bits in its mapping while
    // it builds the confirmation, and this start makes them land at slot 0 of the scratch table,
    // inside its bounds.
    scratch.start_bits = static_cast<int>(address);
    return reply(r, scratch);
}

Outcome RequestHandler::write_registers(const Request &r, modbus_mapping_t &scratch) const
{
    if (!map_.has_writable(Table::HoldingRegister))
        return exception(r, kIllegalFunction);
    const uint32_t address = word_at(r.pdu + 1);
    std::vector<uint16_t> words;
    if (r.function == kWriteSingleRegister) {
        words.push_back(word_at(r.pdu + 3));
    } else {
        const uint32_t count = word_at(r.pdu + 3);
        // The byte count fits its single byte, since 123 registers take 246 bytes.
        if (count < 1 || count > kMaxWriteRegisters || r.pdu[5] != 2 * count)
            return exception(r, kIllegalValue);
        for (uint32_t i = 0; i < count; ++i)
            words.push_back(word_at(r.pdu + 6 + 2 * i));
    }
    if (const unsigned code = write_words(Table::HoldingRegister, address, words))
        return exception(r, code);
    // As for coils, libmodbus stores the written words in the scratch table from slot 0 and
    // confirms the write.
    scratch.start_registers = static_cast<int>(address);
    return reply(r, scratch);
}

// Writes first, then reads, and builds the response itself without the scratch mapping. Having a
// writable holding register is required even though half of the request is a read.
Outcome RequestHandler::write_and_read_registers(const Request &r) const
{
    if (!map_.has_writable(Table::HoldingRegister))
        return exception(r, kIllegalFunction);
    const uint32_t read_address = word_at(r.pdu + 1), read_count = word_at(r.pdu + 3);
    const uint32_t write_address = word_at(r.pdu + 5), write_count = word_at(r.pdu + 7);
    if (read_count < 1 || read_count > kMaxReadRegisters || write_count < 1 || write_count > kMaxReadWriteWrites ||
        r.pdu[9] != 2 * write_count)
        return exception(r, kIllegalValue);
    // Checked before the write, so that an unmapped read range is refused with nothing changed.
    if (!map_.find(Table::HoldingRegister, read_address, read_count).complete)
        return exception(r, kIllegalAddress);
    std::vector<uint16_t> words;
    for (uint32_t i = 0; i < write_count; ++i)
        words.push_back(word_at(r.pdu + 10 + 2 * i));
    if (const unsigned code = write_words(Table::HoldingRegister, write_address, words))
        return exception(r, code);
    // The read sees the write: the newest values, with the written
    // registers in place (the program gets them at its next cycle).
    uint16_t registers[kMaxReadRegisters] = {};
    if (const unsigned code = fill_registers(Table::HoldingRegister, read_address, read_count, registers))
        return exception(r, code);
    for (uint32_t i = 0; i < write_count; ++i) {
        const uint32_t a = write_address + i;
        // Only the shared addresses are replaced. Reading 100 to 103 and writing 102 to 105 puts
        // the first two written words into registers[2] and registers[3].
        if (a >= read_address && a < read_address + read_count)
            registers[a - read_address] = words[i];
    }
    std::vector<uint8_t> pdu = {kReadWriteRegisters, static_cast<uint8_t>(2 * read_count)};
    for (uint32_t i = 0; i < read_count; ++i)
        put_word(pdu, registers[i]);
    return send_pdu(r, pdu);
}

// Answers with one object for code 4 and with the objects from the requested one to the last for a
// stream. A stream from object 1 returns objects 1 and 2 and a count of 2.
Outcome RequestHandler::identify_device(const Request &r) const
{
    const uint8_t code = r.pdu[2];
    uint8_t object = r.pdu[3];
    if (code < 1 || code > kIndividualAccess)
        return exception(r, kIllegalValue);
    // After this block object is below kBasicObjects, which keeps the table lookups in bounds and
    // last - object from going negative.
    if (object >= kBasicObjects) {
        if (code == kIndividualAccess)
            return exception(r, kIllegalAddress);
        object = 0; // a stream from an unknown object starts at the first
    }
    // A request for the regular or extended objects gets the basic ones,
    // the only ones this server has.
    const std::string *objects[kBasicObjects] = {&identity_.vendor, &identity_.product_code, &identity_.revision};
    const uint8_t last = code == kIndividualAccess ? object : kBasicObjects - 1;
    std::vector<uint8_t> pdu = {kEncapsulatedInterface, kReadDeviceIdentification, code, kBasicConformity,
                                0 /* no more follows */, 0 /* next object */,
                                static_cast<uint8_t>(last - object + 1)};
    for (uint8_t id = object; id <= last; ++id) {
        const std::string &text = *objects[id];
        // Each text is cut to 64 bytes, so three objects take at most 7 + 3 * 66 = 205 bytes and
        // the response fits one PDU with no continuation.
        const std::size_t size = std::min<std::size_t>(text.size(), 64);
        pdu.push_back(id);
        pdu.push_back(static_cast<uint8_t>(size));
        pdu.insert(pdu.end(), text.begin(), text.begin() + static_cast<std::ptrdiff_t>(size));
    }
    return send_pdu(r, pdu);
}

// Function 17: the unit id as the server id, the run indicator (on while
// the program runs) and the product and revision as the additional data.
Outcome RequestHandler::report_server_id(const Request &r) const
{
    const std::string about = identity_.product_code + " " + identity_.revision;
    // The byte count covers the unit id, the run indicator and the text: "plc-host 0.0" is 12
    // characters, so it is 14.
    std::vector<uint8_t> pdu = {kReportServerId, static_cast<uint8_t>(2 + about.size()), static_cast<uint8_t>(unit_),
                                image_.running() ? kRunIndicatorOn : kRunIndicatorOff};
    pdu.insert(pdu.end(), about.begin(), about.end());
    return send_pdu(r, pdu);
}

// The high bit of the function code marks a refusal: function 0x03 with code 2 is answered 0x83,
// 0x02. Every refusal with a code from this handler passes here and is counted.
Outcome RequestHandler::exception(const Request &r, unsigned code) const
{
    counters_.count_exception(code);
    return send_pdu(r, {static_cast<uint8_t>(r.function | 0x80), static_cast<uint8_t>(code)});
}

// libmodbus parses the frame again and works on the scratch mapping, so the handler must have set
// that table's start address first. A failed send means the connection is to be closed.
Outcome RequestHandler::reply(const Request &r, modbus_mapping_t &scratch) const
{
    return modbus_reply(r.ctx, r.frame, r.length, &scratch) < 0 ? Outcome::Close : Outcome::Answered;
}

Outcome RequestHandler::send_pdu(const Request &r, const std::vector<uint8_t> &pdu) const
{
    std::vector<uint8_t> frame(r.frame, r.frame + kMbapHeaderLength); // transaction, protocol and unit kept
    // The header's length field counts the unit id and the PDU. A two-byte exception gives 3, in a
    // frame of 9 bytes.
    const auto length = static_cast<uint16_t>(pdu.size() + 1);
    frame[4] = static_cast<uint8_t>(length >> 8);
    frame[5] = static_cast<uint8_t>(length & 0xFF);
    frame.insert(frame.end(), pdu.begin(), pdu.end());
    const int fd = modbus_get_socket(r.ctx);
    std::size_t sent = 0;
    // send may take only part of the frame, so the loop continues from what was sent. An
    // interrupted call is repeated; any other failure closes the connection, as a half-sent frame
    // would leave the client out of step.
    while (sent < frame.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a
        // SIGPIPE that could end the process.
        const ssize_t n = send(fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return Outcome::Close;
        sent += static_cast<std::size_t>(n);
    }
    return Outcome::Answered;
}

} // namespace plc_host::modbus
