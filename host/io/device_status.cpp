// SPDX-License-Identifier: Apache-2.0
// device_status.cpp - a field device's figures.
#include "host/io/device_status.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace plc_host::io {

void DeviceStatus::request(bool ok)
{
    std::lock_guard lock(mutex_);
    ++requests_;
    failures_ += ok ? 0 : 1;
}

void DeviceStatus::reconnected()
{
    std::lock_guard lock(mutex_);
    ++reconnects_;
}

void DeviceStatus::overran(uint64_t periods)
{
    std::lock_guard lock(mutex_);
    overruns_ += periods;
}

bool DeviceStatus::poll_done(double ms, const std::string &error, double unix_now)
{
    std::lock_guard lock(mutex_);
    ++polls_;
    times_[next_] = static_cast<float>(ms);
    next_ = (next_ + 1) % kKeptPolls;
    kept_ = std::min(kept_ + 1, kKeptPolls);
    const bool was_online = online_;
    online_ = error.empty();
    if (online_) {
        last_good_ = unix_now;
    } else {
        ++failed_polls_;
        last_error_ = error;
    }
    return was_online != online_ || (polls_ == 1 && !online_);
}

void DeviceStatus::value_refused(const std::string &reason)
{
    std::lock_guard lock(mutex_);
    ++values_refused_;
    value_error_ = reason;
}

bool DeviceStatus::online() const
{
    std::lock_guard lock(mutex_);
    return online_;
}

std::string DeviceStatus::last_error() const
{
    std::lock_guard lock(mutex_);
    return last_error_;
}

nlohmann::json DeviceStatus::json(const std::string &address) const
{
    std::vector<float> times;
    nlohmann::json j;
    {
        std::lock_guard lock(mutex_);
        times.assign(times_.begin(), times_.begin() + static_cast<std::ptrdiff_t>(kept_));
        j = {{"address", address},
             {"online", online_},
             {"last_error", last_error_},
             {"requests", requests_},
             {"failures", failures_},
             {"polls", polls_},
             {"failed_polls", failed_polls_},
             {"reconnects", reconnects_},
             {"overruns", overruns_},
             {"values_refused", values_refused_},
             {"value_error", value_error_},
             {"last_good_poll", last_good_ > 0 ? nlohmann::json(last_good_) : nlohmann::json(nullptr)}};
    }
    auto percentile = [&times](double q) -> nlohmann::json {
        if (times.empty())
            return nullptr;
        const auto k = static_cast<std::size_t>(q * static_cast<double>(times.size() - 1) + 0.5);
        std::nth_element(times.begin(), times.begin() + static_cast<std::ptrdiff_t>(k), times.end());
        return std::round(double(times[k]) * 1000) / 1000;
    };
    j["poll_ms_p50"] = percentile(0.5);
    j["poll_ms_p99"] = percentile(0.99);
    return j;
}

} // namespace plc_host::io
