// SPDX-License-Identifier: Apache-2.0
// device_line.cpp - polling the devices of one connection on libmodbus.
#include "host/io/device_line.h"

#include <modbus/modbus.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace plc_host::io {

namespace {

using Clock = std::chrono::steady_clock;
// The wait after failed connections doubles between these bounds: 500, 1000, 2000, 4000, 8000,
// then 10000 ms each time.
constexpr std::chrono::milliseconds kFirstBackoff{500};
constexpr std::chrono::milliseconds kLongestBackoff{10000};

// Wall-clock time, for the status shown to people. Scheduling uses the steady Clock, which a
// change of the system time does not move.
double unix_now()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Whether the buffer shows the variable forced (its layout is in index order).
bool forced_in(const ValueSnapshot &snapshot, uint32_t index)
{
    // The binary search relies on the layout being in ascending index order. It stops at the first
    // index not below the wanted one, so equality still has to be checked.
    const auto it = std::lower_bound(snapshot.layout.begin(), snapshot.layout.end(), index,
                                     [](const Variable *v, uint32_t i) { return v->index < i; });
    if (it == snapshot.layout.end() || (*it)->index != index)
        return false;
    // forced runs parallel to layout. A position beyond its end counts as not forced.
    const auto at = static_cast<std::size_t>(it - snapshot.layout.begin());
    return at < snapshot.forced.size() && snapshot.forced[at];
}

// libmodbus numbers the protocol's exception codes in one contiguous run, so a range test is
// enough. Such an error means the device did answer.
bool is_exception(int error_number) { return error_number >= EMBXILFUN && error_number <= EMBXGTAR; }

// A reply that came but was wrong (CRC, length, unit, transaction id).
bool is_bad_reply(int error_number)
{
    return error_number == EMBBADCRC || error_number == EMBBADDATA || error_number == EMBBADEXC ||
           error_number == EMBUNKEXC || error_number == EMBMDATA || error_number == EMBBADSLAVE;
}

std::string range_text(const char *verb, const Block &b)
{
    // The range is printed with its last address included: four registers from 10 read "10-13", a
    // single one just "10".
    return std::string(verb) + " " + std::string(table_name(b.table)) + " " + std::to_string(b.address) +
           (b.count > 1 ? "-" + std::to_string(b.end() - 1) : "");
}

std::string reason(int error_number)
{
    // Subtracting the base gives back the code the device sent, for example 2 for an illegal data
    // address.
    if (is_exception(error_number))
        return std::string("exception ") + std::to_string(error_number - MODBUS_ENOBASE) + " (" +
               modbus_strerror(error_number) + ")";
    if (error_number == ETIMEDOUT)
        return "no answer within the timeout";
    return modbus_strerror(error_number);
}

void set_timeout(modbus_t *ctx, std::chrono::milliseconds timeout)
{
    // libmodbus takes seconds and microseconds apart and refuses a microsecond part of a million
    // or more: 1500 ms becomes 1 s and 500000 us.
    const auto ms = static_cast<uint32_t>(timeout.count());
    modbus_set_response_timeout(ctx, ms / 1000, (ms % 1000) * 1000);
    modbus_set_byte_timeout(ctx, ms / 1000, (ms % 1000) * 1000);
}

} // namespace

FieldDevice::FieldDevice(const DeviceConfig &device, std::vector<const PointConfig *> in,
                         std::vector<const PointConfig *> out)
    : config(device), inputs(std::move(in))
{
    // Planned from the member, because the parameter in has been moved from by now.
    reads = plan_reads(inputs, config.max_registers, config.max_bits);
    writes = plan_writes(out, config.max_registers);
    // Points without a stop value are left out of this second plan, so stopping does not touch
    // them.
    std::vector<const PointConfig *> stopping;
    std::copy_if(out.begin(), out.end(), std::back_inserter(stopping),
                 [](const PointConfig *p) { return p->stop_value.has_value(); });
    stop_writes = plan_writes(stopping, config.max_registers);
    // written and written_at run parallel to writes, and applied to inputs, all by index. An entry
    // of written starts empty, which equals no block's words, so the first pass writes every
    // complete block.
    written.resize(writes.size());
    written_at.resize(writes.size());
    applied.resize(inputs.size());
    stop_values_out = true; // nothing to stop before the program has run
}

DeviceLine::DeviceLine(Session &session, Console &console, std::vector<std::unique_ptr<FieldDevice>> devices)
    : session_(session), console_(console), devices_(std::move(devices))
{
    // The first device decides for the whole line, since all its devices share one connection.
    serial_ = !devices_.empty() && devices_.front()->config.serial;
}

DeviceLine::~DeviceLine()
{
    // The thread uses ctx_, also for the stop values on its way out, so it must be joined before
    // the connection is freed.
    stop();
    disconnect();
}

void DeviceLine::start(double phase)
{
    // The devices of a line spread over their period, and the lines over
    // theirs (phase, 0 to 1), so that their polls do not all wake at once.
    const auto now = Clock::now();
    for (std::size_t i = 0; i < devices_.size(); ++i) {
        FieldDevice &d = *devices_[i];
        // With two devices and phase 0.5 the first polls come after 0.25 and 0.75 of each device's
        // period.
        const double share = (phase + static_cast<double>(i)) / static_cast<double>(devices_.size());
        d.next_due = now + std::chrono::duration_cast<Clock::duration>(d.period * share);
    }
    thread_ = std::thread([this] { run(); });
}

SnapshotPtr DeviceLine::newest()
{
    // The session's lock only when a newer buffer has come (the debug reader takes it too).
    const uint64_t published = session_.publications();
    // The counter is read before the buffer is fetched. If another buffer is published in between,
    // the stored number is too old and the next call just fetches again. In the other order a
    // stale buffer could pass for the newest.
    if (published != newest_publication_ || !newest_) {
        newest_ = session_.latest();
        newest_publication_ = published;
    }
    return newest_;
}

void DeviceLine::offer(const ValueSnapshot &snapshot)
{
    // Only a line whose outputs changed is woken.
    const VariableList &list = session_.variables();
    // One entry per output point, in the fixed order of devices, blocks and points, so two lists
    // compare position by position. A variable that is missing or not in the buffer yet counts as
    // nullopt.
    std::vector<std::optional<Value>> now;
    for (const auto &d : devices_)
        for (const Block &b : d->writes)
            for (const PointConfig *p : b.points) {
                const Variable *v = list.find(p->variable);
                const Value *value = v ? snapshot.find(v->index) : nullptr;
                now.push_back(value ? std::optional<Value>(*value) : std::nullopt);
            }
    if (now == offered_)
        return;
    offered_ = std::move(now);
    buffer_arrived();
}

void DeviceLine::buffer_arrived()
{
    {
        std::lock_guard lock(mutex_);
        // The flag stays set when the thread is busy with a request and not waiting, so the next
        // wait returns at once and the news is not lost.
        buffer_arrived_ = true;
    }
    wake_.notify_all();
}

void DeviceLine::stop()
{
    {
        std::lock_guard lock(mutex_);
        // Set under the mutex so that it cannot slip in between the thread's test and its sleep. A
        // request under way is finished first, then run writes the stop values, so the join can
        // take several timeouts.
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

void DeviceLine::run()
{
    // The mutex is held only while choosing a device and waiting. It is released around all Modbus
    // traffic so that buffer_arrived and stop need not wait for a slow device.
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        // The earliest due time wins. min_element is dereferenced unchecked, so the line must have
        // at least one device.
        FieldDevice &d = **std::min_element(devices_.begin(), devices_.end(),
                                             [](const auto &a, const auto &b) { return a->next_due < b->next_due; });
        if (wake_.wait_until(lock, d.next_due, [this] { return stopping_ || buffer_arrived_; }) && stopping_)
            break;
        // The flag is cleared even when a poll is due, since poll drives that device's outputs
        // itself.
        if (std::exchange(buffer_arrived_, false) && Clock::now() < d.next_due) {
            // A new buffer between polls: outputs that changed go out now,
            // not a poll period later.
            lock.unlock();
            // connected_ is tested anew for each device because a failed write to one can drop the
            // connection they share. The error stays in output_error until that device's next poll
            // reports it.
            for (auto &device : devices_)
                if (connected_)
                    drive_outputs(*device, device->output_error);
            lock.lock();
            continue;
        }
        lock.unlock();
        poll(d);
        // The next poll on the period's grid; periods a slow poll missed are skipped.
        d.next_due += d.period;
        const auto now = Clock::now();
        // With a period of 100 ms, a slot at 1100 and the clock at 1350, missed is 250 / 100 + 1 =
        // 3 and the next poll is at 1400. The result lies strictly after now, and the polls keep
        // their phase.
        if (d.next_due <= now) {
            const auto missed = (now - d.next_due) / d.period + 1;
            d.next_due += missed * d.period;
            d.status.overran(static_cast<uint64_t>(missed));
        }
        lock.lock();
    }
    lock.unlock();
    // plc-host exits: the stop values, one attempt per device.
    reconnect_at_ = Clock::now();
    // The wait after a failed connection is waived once for the line. If connecting fails here,
    // the new wait makes the following devices fail at once with the same connect_error_.
    for (auto &d : devices_) {
        std::string error;
        if (d->stop_writes.empty())
            continue;
        if (connect(*d))
            write_stop_values(*d, error);
        else
            error = connect_error_;
        if (!error.empty())
            console_.error("io: device " + d->config.name + ": stop values not written: " + error);
    }
}

bool DeviceLine::connect(FieldDevice &device)
{
    // Every request passes through here first. While a wait is running it returns false without
    // trying, and connect_error_ still holds the reason of the last attempt.
    if (connected_)
        return true;
    if (Clock::now() < reconnect_at_)
        return false;
    const DeviceConfig &c = device.config;
    // The context takes its path or host from the device that happens to ask first. The unit and
    // timeout are set again before each request, since they may differ between devices.
    if (!ctx_) {
        ctx_ = c.serial ? modbus_new_rtu(c.path.c_str(), c.baud,
                                         c.parity == Parity::None ? 'N' : c.parity == Parity::Even ? 'E' : 'O',
                                         c.data_bits, c.stop_bits)
                        : modbus_new_tcp_pi(c.host.c_str(), c.port.c_str());
        if (!ctx_) {
            connect_error_ = std::string("cannot set up the connection: ") + modbus_strerror(errno);
            // A context that cannot even be created waits the longest time at once, without the
            // doubling.
            reconnect_at_ = Clock::now() + kLongestBackoff;
            return false;
        }
        // Set before connecting because libmodbus also uses the response timeout to bound a TCP
        // connect.
        set_timeout(ctx_, c.timeout);
    }
    if (modbus_connect(ctx_) == -1) {
        connect_error_ = std::string(c.serial ? "cannot open " : "cannot connect: ") + modbus_strerror(errno);
        modbus_free(ctx_);
        ctx_ = nullptr;
        // Zero marks a line whose last connection succeeded, so the first failure waits 500 ms and
        // each further one twice as long, up to the limit.
        backoff_ = backoff_.count() == 0 ? kFirstBackoff : std::min(backoff_ * 2, kLongestBackoff);
        reconnect_at_ = Clock::now() + backoff_;
        return false;
    }
    connected_ = true;
    backoff_ = std::chrono::milliseconds(0);
    // The first connection is not counted as a reconnect.
    if (ever_connected_)
        device.status.reconnected();
    ever_connected_ = true;
    return true;
}

void DeviceLine::disconnect()
{
    if (ctx_) {
        modbus_close(ctx_);
        modbus_free(ctx_);
        ctx_ = nullptr;
    }
    connected_ = false;
}

void DeviceLine::after_failure(int error_number)
{
    // An exception is a complete answer, so requests and replies are still in step and the
    // connection stays.
    if (is_exception(error_number))
        return;
    if (serial_ && (is_bad_reply(error_number) || error_number == ETIMEDOUT)) {
        // Drops what is left of a damaged or late reply, so that the next request does not read it
        // as its own.
        modbus_flush(ctx_); // the line itself is still there
        return;
    }
    // TCP: a late or wrong reply would be taken for the next request's.
    disconnect();
    // No wait here: the next attempt in read_block or write_block may reconnect at once. A serial
    // port with any other error also ends up here and is reopened.
    reconnect_at_ = Clock::now();
}

void DeviceLine::pace_serial_line()
{
    if (!serial_)
        return;
    // The silent interval between frames: 3.5 characters of 11 bits, at least 1.75 ms.
    std::this_thread::sleep_until(line_free_at_);
}

bool DeviceLine::read_block(FieldDevice &device, const Block &b, std::vector<uint8_t> &bits,
                            std::vector<uint16_t> &registers, std::string &error)
{
    // Both buffers are sized whatever the table, because poll forms pointers into both for
    // decode_point.
    bits.resize(b.count);
    registers.resize(b.count);
    // retries counts the attempts after the first: 2 allows three requests. A failed connect ends
    // the loop early.
    for (int attempt = 0; attempt <= device.config.retries; ++attempt) {
        if (!connect(device)) {
            error = connect_error_;
            return false;
        }
        pace_serial_line();
        modbus_set_slave(ctx_, device.config.unit);
        set_timeout(ctx_, device.config.timeout);
        const int n = static_cast<int>(b.count);
        int rc = -1;
        switch (b.table) {
        case Table::Coil: rc = modbus_read_bits(ctx_, static_cast<int>(b.address), n, bits.data()); break;
        case Table::DiscreteInput: rc = modbus_read_input_bits(ctx_, static_cast<int>(b.address), n, bits.data()); break;
        case Table::HoldingRegister: rc = modbus_read_registers(ctx_, static_cast<int>(b.address), n, registers.data()); break;
        case Table::InputRegister:
            rc = modbus_read_input_registers(ctx_, static_cast<int>(b.address), n, registers.data());
            break;
        }
        // Saved at once, since the calls below could overwrite errno.
        const int error_number = errno;
        // At 9600 baud the pause is 38500000 / 9600 = 4010 us. At 38400 it would be 1002 us, so
        // the minimum of 1750 applies.
        line_free_at_ = Clock::now() + std::chrono::microseconds(std::max(1750, 38500000 / device.config.baud));
        device.status.request(rc == n);
        if (rc == n)
            return true;
        error = range_text("reading", b) + ": " + (rc >= 0 ? "a reply of the wrong length" : reason(error_number));
        // A reply with the wrong count sets no errno of its own, so it is passed on as bad data
        // and handled like a damaged reply.
        if (rc >= 0)
            after_failure(EMBBADDATA);
        else
            after_failure(error_number);
    }
    return false;
}

bool DeviceLine::write_block(FieldDevice &device, const Block &b, const std::vector<uint8_t> &bits,
                             const std::vector<uint16_t> &registers, std::string &error)
{
    for (int attempt = 0; attempt <= device.config.retries; ++attempt) {
        if (!connect(device)) {
            error = connect_error_;
            return false;
        }
        pace_serial_line();
        modbus_set_slave(ctx_, device.config.unit);
        set_timeout(ctx_, device.config.timeout);
        const int address = static_cast<int>(b.address), n = static_cast<int>(b.count);
        int rc = -1;
        // A single point uses the protocol's function for writing one coil or register, and longer
        // blocks the one for several.
        if (is_bit_table(b.table))
            rc = n == 1 ? modbus_write_bit(ctx_, address, bits[0]) : modbus_write_bits(ctx_, address, n, bits.data());
        else
            rc = n == 1 ? modbus_write_register(ctx_, address, registers[0])
                        : modbus_write_registers(ctx_, address, n, registers.data());
        const int error_number = errno;
        line_free_at_ = Clock::now() + std::chrono::microseconds(std::max(1750, 38500000 / device.config.baud));
        device.status.request(rc == n);
        if (rc == n)
            return true;
        error = range_text("writing", b) + ": " + (rc >= 0 ? "a reply of the wrong length" : reason(error_number));
        after_failure(rc >= 0 ? EMBBADDATA : error_number);
    }
    return false;
}

void DeviceLine::poll(FieldDevice &device)
{
    const auto started = Clock::now();
    std::string error;
    std::vector<std::pair<std::size_t, double>> values;
    std::vector<uint8_t> bits;
    std::vector<uint16_t> registers;
    bool ok = true;
    for (const Block &b : device.reads) {
        // One failed block ends the reading, and the values decoded before it are dropped below,
        // so the program never gets half a poll.
        if (!(ok = read_block(device, b, bits, registers, error)))
            break;
        for (const PointConfig *p : b.points) {
            // The point's place within the block: address 103 in a block from 100 is element 3.
            const std::size_t at = p->address - b.address;
            // Blocks hold only pointers to points, while give_inputs needs the position in inputs
            // to find the matching entry of applied.
            const auto i = static_cast<std::size_t>(
                std::find(device.inputs.begin(), device.inputs.end(), p) - device.inputs.begin());
            values.emplace_back(i, decode_point(*p, device.config.word_order, bits.data() + at, registers.data() + at));
        }
    }
    if (ok) {
        device.failed_in_row = 0;
    } else {
        values.clear();
        ++device.failed_in_row;
        for (std::size_t i = 0; i < device.inputs.size(); ++i) {
            const PointConfig &p = *device.inputs[i];
            // With loss_after 3, two failed polls in a row change nothing, and the third and later
            // ones supply loss_value. Points with another rule get nothing written.
            if (p.on_loss == LossRule::Value && device.failed_in_row >= p.loss_after)
                values.emplace_back(i, p.loss_value);
        }
    }
    give_inputs(device, values);
    // Outputs over a connection that still stands (an exception reply
    // leaves it up; a device with outputs only connects here).
    if (device.reads.empty() && !connect(device))
        error = connect_error_;
    if (connected_) {
        // Takes over, and clears, an error left by a write between polls, so that it is reported
        // once even if the writes now succeed. A read error takes precedence over it.
        std::string output_error = std::exchange(device.output_error, std::string());
        drive_outputs(device, output_error);
        if (error.empty())
            error = output_error;
    }
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    // The message depends on poll_done returning true, so polls for which it returns false leave
    // the console alone.
    if (device.status.poll_done(ms, error, unix_now())) {
        if (error.empty())
            console_.info("io: device " + device.config.name + " online (" + device.config.address + ")");
        else
            console_.info("io: device " + device.config.name + " offline: " + error);
    }
}

void DeviceLine::give_inputs(FieldDevice &device, const std::vector<std::pair<std::size_t, double>> &values)
{
    const SnapshotPtr snapshot = newest();
    if (!snapshot || values.empty())
        return; // the program is stopped: nothing is taken
    const uint64_t publication = newest_publication_;
    const VariableList &list = session_.variables();
    std::vector<Change> changes;
    for (const auto &[i, number] : values) {
        const Variable *v = list.find(device.inputs[i]->variable);
        if (!v || forced_in(*snapshot, v->index))
            continue; // the operator's force wins (one forced since is refused by the session below)
        // Readings are compared as text of the variable's own kind. The held value goes through
        // the same conversion below, so both are rounded alike.
        const std::string text = value_text(v->kind, number);
        // Remembers what was last sent and at which publication. A value sent at 10 is not
        // repeated at 11 or 12, when the buffer may not show it yet, but is sent again at 13 if
        // still missing.
        FieldDevice::Applied &last = device.applied[i];
        if (const Value *now = snapshot->find(v->index)) {
            const auto held = value_number(*now);
            if (held && value_text(v->kind, *held) == text) {
                last = {text, publication};
                continue; // the program has it
            }
        }
        // Sent a buffer or two ago and not in the newest one yet.
        if (last.text == text && publication - last.publication < 3)
            continue;
        // Caught for each value, so one the variable cannot take does not hold back the others of
        // this poll.
        try {
            changes.push_back({v, session_.parse_value(*v, text)});
            last = {text, publication};
        } catch (const std::invalid_argument &e) {
            device.status.value_refused(e.what());
        }
    }
    try {
        session_.apply(ChangeKind::Write, std::move(changes), "io " + device.config.name);
    } catch (const std::invalid_argument &e) {
        // A force or a program stop came in between: the next poll sends what is still missing.
        device.status.value_refused(e.what());
    }
}

void DeviceLine::drive_outputs(FieldDevice &device, std::string &error)
{
    const SnapshotPtr snapshot = newest();
    if (!snapshot) {
        // No buffer means the program is stopped. The stop values go out once, and if that fails
        // the flag stays false and the next pass tries again.
        if (!device.stop_values_out)
            write_stop_values(device, error);
        return;
    }
    device.stop_values_out = false;
    const VariableList &list = session_.variables();
    const auto now = Clock::now();
    std::vector<uint8_t> bits;
    std::vector<uint16_t> registers;
    for (std::size_t k = 0; k < device.writes.size(); ++k) {
        const Block &b = device.writes[k];
        bits.assign(b.count, 0);
        registers.assign(b.count, 0);
        // A block goes out whole or not at all, since a point without a value would otherwise be
        // sent as the zero the buffers start with.
        bool complete = true;
        for (const PointConfig *p : b.points) {
            const Variable *v = list.find(p->variable);
            const Value *value = v ? snapshot->find(v->index) : nullptr;
            const auto number = value ? value_number(*value) : std::nullopt;
            if (!number) {
                complete = false; // not in the buffers yet
                break;
            }
            const std::size_t at = p->address - b.address;
            encode_point(*p, device.config.word_order, *number, bits.data() + at, registers.data() + at);
        }
        if (!complete)
            continue;
        // Coils are widened to words so that one kind of list in written serves for both bits and
        // registers.
        std::vector<uint16_t> words(registers);
        if (is_bit_table(b.table))
            words.assign(bits.begin(), bits.end());
        // An unchanged block is still repeated once refresh has passed since its last write.
        if (words == device.written[k] && now - device.written_at[k] < device.config.refresh)
            continue;
        // The first failure leaves the remaining blocks for a later pass. As written is updated
        // only after success, the failed block is still due then.
        if (!write_block(device, b, bits, registers, error))
            return;
        device.written[k] = std::move(words);
        device.written_at[k] = now;
    }
}

void DeviceLine::write_stop_values(FieldDevice &device, std::string &error)
{
    std::vector<uint8_t> bits;
    std::vector<uint16_t> registers;
    for (const Block &b : device.stop_writes) {
        bits.assign(b.count, 0);
        registers.assign(b.count, 0);
        for (const PointConfig *p : b.points) {
            const std::size_t at = p->address - b.address;
            encode_point(*p, device.config.word_order, *p->stop_value, bits.data() + at, registers.data() + at);
        }
        // Leaves stop_values_out unset, so the next attempt starts over with the first block.
        if (!write_block(device, b, bits, registers, error))
            return;
    }
    device.stop_values_out = true;
    for (auto &w : device.written)
        w.clear(); // written again, whatever they were, when the program runs
}

} // namespace plc_host::io
