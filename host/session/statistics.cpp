// SPDX-License-Identifier: Apache-2.0
// statistics.cpp - the cycle statistics and the terminal's "stats:" line.
#include "host/session/statistics.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>

namespace plc_host {

namespace {

// Keeps running figures on program cycles and on the gaps between debug buffers, and turns a
// snapshot of them into one line of text. started() sets the baseline of time, tick and period,
// buffer_received() folds gaps into sums, extremes and a histogram, and snapshot() derives mean,
// deviation and lost cycles from these. One mutex guards the fields; format_stats_line() works on
// a finished copy and takes no lock.
std::string format_ms(double ms)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", ms);
    return text;
}

} // namespace

void CycleStatistics::started(uint32_t tick, uint64_t period_ns)
{
    std::lock_guard lock(mutex_);
    start_ = Clock::now();
    start_tick_ = tick;
    last_buffer_.reset(); // no interval across a stop of the program
    // Kept at 1 or more, because snapshot() divides by the period and buffer_received() by a
    // bucket width derived from it.
    period_ns_ = period_ns ? period_ns : 1;
}

void CycleStatistics::buffer_received(Clock::time_point at)
{
    std::lock_guard lock(mutex_);
    ++buffers_;
    // The first buffer after a start only sets the reference point for the next one.
    if (last_buffer_) {
        const double ms = std::chrono::duration<double, std::milli>(at - *last_buffer_).count();
        min_ = intervals_ == 0 ? ms : std::min(min_, ms);
        max_ = intervals_ == 0 ? ms : std::max(max_, ms);
        ++intervals_;
        sum_ += ms;
        sum_squares_ += ms * ms;
        const double bucket_ms = static_cast<double>(period_ns_) / 1e6 / kBucketsPerPeriod;
        const double bucket = std::floor(ms / bucket_ms);
        // With a 20 ms period a bucket is 2 ms wide: 21 ms lands in bucket 10, while 95 ms gives
        // 47 and is capped to 40. The cap is tested on the double, before the cast, so a huge gap
        // cannot overflow the index.
        histogram_[bucket >= kHistogramBuckets - 1 ? kHistogramBuckets - 1 : static_cast<std::size_t>(bucket)]++;
    }
    last_buffer_ = at;
}

void CycleStatistics::set_realtime(std::string text)
{
    std::lock_guard lock(mutex_);
    realtime_ = std::move(text);
}

StatsSnapshot CycleStatistics::snapshot(uint32_t tick_now) const
{
    std::lock_guard lock(mutex_);
    StatsSnapshot s;
    s.cycles = tick_now - start_tick_;
    const auto elapsed_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start_).count();
    s.elapsed_ms = static_cast<double>(elapsed_ns) / 1e6;
    s.base_period_ms = static_cast<double>(period_ns_) / 1e6;
    // Whole periods elapsed since the start: 100 ms at 20 ms makes 5 due, so 3 counted cycles mean
    // 2 lost. A tick count ahead of the clock yields 0, not a negative loss.
    const int64_t due = elapsed_ns / static_cast<int64_t>(period_ns_);
    s.lost_cycles = std::max<int64_t>(0, due - static_cast<int64_t>(s.cycles));
    s.buffers = buffers_;
    s.intervals = intervals_;
    if (intervals_ > 0) {
        const double n = static_cast<double>(intervals_);
        s.interval_min_ms = min_;
        s.interval_max_ms = max_;
        s.interval_mean_ms = sum_ / n;
        // Mean of squares minus square of the mean: 10 and 14 ms give 148 - 144 = 4, so 2 ms.
        // Rounding can push nearly equal intervals just below zero, where sqrt would return NaN.
        s.interval_sd_ms = std::sqrt(std::max(0.0, sum_squares_ / n - s.interval_mean_ms * s.interval_mean_ms));
    }
    s.histogram_bucket_ms = s.base_period_ms / kBucketsPerPeriod;
    s.histogram.assign(histogram_.begin(), histogram_.end());
    s.realtime = realtime_;
    return s;
}

std::string format_stats_line(const StatsSnapshot &stats)
{
    std::ostringstream out;
    out << "stats: " << stats.cycles << " cycles in " << format_ms(stats.elapsed_ms) << " ms (base period "
        << format_ms(stats.base_period_ms) << " ms), " << stats.lost_cycles << " cycles lost to overruns; "
        << stats.buffers << " debug buffers";
    if (stats.intervals > 0)
        out << ", interval min " << format_ms(stats.interval_min_ms) << " / mean " << format_ms(stats.interval_mean_ms)
            << " / max " << format_ms(stats.interval_max_ms) << " / sd " << format_ms(stats.interval_sd_ms) << " ms";
    if (!stats.realtime.empty())
        out << "; cycle thread " << stats.realtime;
    if (stats.change_sets_deferred > 0 || stats.change_sets_late > 0)
        out << "; change sets held for the next cycle " << stats.change_sets_deferred << ", applied late "
            << stats.change_sets_late;
    if (stats.audit_failures > 0)
        out << "; audit lines lost " << stats.audit_failures << " (" << stats.audit_error << ")";
    for (const auto &[name, figures] : stats.front_ends)
        out << "; " << name << " " << figures;
    return out.str();
}

} // namespace plc_host
