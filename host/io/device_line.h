// SPDX-License-Identifier: Apache-2.0
// device_line.h - one connection to the field and the devices polled over
// it, on a thread of its own: a TCP device has a line to itself, the
// devices of one serial line share it and are served in turn.
//
// Each device is polled on its own period, kept without drift (a poll that
// overran skips the periods it missed, counted as overruns): its inputs in
// the fewest read requests, then one change set of the session owned by
// "io DEVICE" with every input whose value the program does not have yet
// (a variable an operator forces is left out: the force wins); then its
// outputs, from the newest debug buffer, written when they changed and at
// least every `refresh` (a new buffer between polls sends the outputs that
// changed at once, so they wait for no poll). A failed poll marks the device offline (one log
// line), and its inputs with on_loss = "value" take their loss value once
// loss_after polls in a row have failed; the first good poll marks it
// online again. A lost TCP connection is made again at the next poll, and
// after a failed attempt with a backoff that doubles up to 10 s. While the
// program is stopped, and when the line stops (plc-host exits), the
// outputs that have a stop value are written with it.
//
// Nothing here waits on another line, the cycle or a front end: a dead
// device costs only its own line's time (its timeout and retries).
#pragma once

#include "host/frontend/console.h"
#include "host/session/session.h"
#include "host/io/device_status.h"
#include "host/io/io_config.h"
#include "host/io/point_codec.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

typedef struct _modbus modbus_t;

namespace plc_host::io {

// A device of a line with its request plans and what it last did.
struct FieldDevice {
    FieldDevice(const DeviceConfig &config, std::vector<const PointConfig *> inputs,
                std::vector<const PointConfig *> outputs);
    DeviceConfig config;
    std::chrono::nanoseconds period{};
    std::vector<Block> reads, writes, stop_writes;
    DeviceStatus status;

    // The line thread's own state.
    std::chrono::steady_clock::time_point next_due{};
    int failed_in_row = 0;
    std::vector<std::vector<uint16_t>> written;   // per write block, the last words written
    std::vector<std::chrono::steady_clock::time_point> written_at;
    bool stop_values_out = false;                 // written since the program last ran
    std::string output_error;                     // of a write between polls, for the next poll
    struct Applied {
        std::string text;
        uint64_t publication = 0;
    };
    std::vector<Applied> applied;                 // per input, what the last set carried
    std::vector<const PointConfig *> inputs;
};

class DeviceLine {
public:
    DeviceLine(Session &session, Console &console, std::vector<std::unique_ptr<FieldDevice>> devices);
    ~DeviceLine();
    DeviceLine(const DeviceLine &) = delete;
    DeviceLine &operator=(const DeviceLine &) = delete;

    // phase (0 to 1): where in their period this line's first polls fall.
    void start(double phase = 0);
    // A new debug buffer (from one thread only): when it changes this
    // line's outputs, they are written at once.
    void offer(const ValueSnapshot &snapshot);
    // The program stopped: the stop values go out now, not at the next poll.
    void program_stopped() { buffer_arrived(); }
    // Ends the thread after writing the stop values (bounded by the
    // devices' timeouts).
    void stop();
    const std::vector<std::unique_ptr<FieldDevice>> &devices() const { return devices_; }

private:
    void run();
    bool connect(FieldDevice &device);
    void disconnect();
    void poll(FieldDevice &device);
    // One request with the device's retries; false with the reason in error.
    bool read_block(FieldDevice &device, const Block &block, std::vector<uint8_t> &bits,
                    std::vector<uint16_t> &registers, std::string &error);
    bool write_block(FieldDevice &device, const Block &block, const std::vector<uint8_t> &bits,
                     const std::vector<uint16_t> &registers, std::string &error);
    void give_inputs(FieldDevice &device, const std::vector<std::pair<std::size_t, double>> &values);
    void drive_outputs(FieldDevice &device, std::string &error);
    void write_stop_values(FieldDevice &device, std::string &error);
    // After a failed request: a lost connection is closed so the next poll
    // makes it again.
    void after_failure(int error_number);
    void pace_serial_line();
    SnapshotPtr newest();
    void buffer_arrived();

    Session &session_;
    Console &console_;
    std::vector<std::unique_ptr<FieldDevice>> devices_;
    bool serial_ = false;
    modbus_t *ctx_ = nullptr;
    bool connected_ = false;
    bool ever_connected_ = false;
    std::chrono::steady_clock::time_point reconnect_at_{};
    std::chrono::milliseconds backoff_{0};
    std::string connect_error_;
    std::chrono::steady_clock::time_point line_free_at_{};
    SnapshotPtr newest_;
    uint64_t newest_publication_ = 0;

    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    bool buffer_arrived_ = false;
    std::vector<std::optional<Value>> offered_;   // offer()'s thread only
    std::thread thread_;
};

} // namespace plc_host::io
