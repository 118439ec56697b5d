// SPDX-License-Identifier: Apache-2.0
// device_status.h - one field device's figures: online or not and why,
// requests, failures, reconnects, poll times and the last good poll.
// Written by the device's line thread, read by whoever asks for the
// statistics; every figure is bounded (the poll times are the newest
// kKeptPolls).
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <mutex>
#include <string>

namespace plc_host::io {

class DeviceStatus {
public:
    static constexpr std::size_t kKeptPolls = 1024;

    void request(bool ok);
    void reconnected();
    void overran(uint64_t periods);
    // A whole poll: its time and, when it failed, the reason. Returns true
    // when the device went online or offline with it.
    bool poll_done(double ms, const std::string &error, double unix_now);
    // A value the program's variable does not take, or a set the session
    // refused; kept apart from the device's own faults.
    void value_refused(const std::string &reason);
    bool online() const;
    std::string last_error() const;
    nlohmann::json json(const std::string &address) const;

private:
    mutable std::mutex mutex_;
    bool online_ = false;
    std::string last_error_;
    uint64_t requests_ = 0, failures_ = 0, polls_ = 0, failed_polls_ = 0, reconnects_ = 0, overruns_ = 0;
    double last_good_ = 0;
    std::string value_error_;
    uint64_t values_refused_ = 0;
    std::array<float, kKeptPolls> times_{};
    std::size_t kept_ = 0, next_ = 0;
};

} // namespace plc_host::io
