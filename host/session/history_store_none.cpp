// SPDX-License-Identifier: Apache-2.0
// history_store_none.cpp - the lasting history's store where the target
// has no SQLite (the Windows build): always off, with the reason, so the
// recorder drops what it picks and every query is empty.
#include "host/session/history_store.h"

namespace plc_host {

struct HistoryStore::Statements {};

HistoryStore::HistoryStore(Options options, Notice notice) : options_(std::move(options)), notice_(std::move(notice))
{
    status_ = "off: this build has no lasting history (no SQLite)";
}

HistoryStore::~HistoryStore() = default;

bool HistoryStore::open() const { return false; }

std::string HistoryStore::status() const
{
    std::lock_guard lock(status_mutex_);
    return status_;
}

void HistoryStore::record_series(std::vector<std::string> names) { series_names_ = std::move(names); }
bool HistoryStore::write(const std::vector<StoredSample> &, const std::vector<StoredEvent> &) { return false; }
uint64_t HistoryStore::enforce_retention(double) { return 0; }
uint64_t HistoryStore::size_bytes() const { return 0; }

std::vector<SummaryBucket> HistoryStore::summary(const std::string &, double, double, std::size_t) const { return {}; }

std::vector<std::pair<double, double>> HistoryStore::points(const std::string &, double, double, std::size_t,
                                                            bool *truncated) const
{
    if (truncated)
        *truncated = false;
    return {};
}

std::optional<double> HistoryStore::first_time(const std::string &) const { return std::nullopt; }

std::vector<StoredEvent> HistoryStore::events(double, double, const std::string &, const std::string &,
                                              std::size_t) const
{
    return {};
}

} // namespace plc_host
