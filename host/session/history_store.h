// SPDX-License-Identifier: Apache-2.0
// history_store.h - the lasting history: one SQLite database in WAL mode
// (history.sqlite in the retain directory) holding recorded points, their
// summaries and events (alarm transitions, program commands).
//
// Tables: series (id, name), points (series, t, v) keyed by series and
// time, summary (series, 10-second bucket, min, max, last), events (t,
// kind, name, state, value, detail). Every write() is one transaction; the
// summaries are kept up to date in the same transaction, so a range of a
// week answers from about 60 000 summary rows however busy the variable
// was. Commits are synced (a power cut loses at most the batch under way).
//
// Faults never reach the caller as exceptions:
//   - a file that is not a database or is damaged is moved aside
//     (history.sqlite.damaged-TIME) with one notice and a new one started;
//   - a file that cannot be opened (read-only file system, locked by
//     another process) leaves the store off, with the reason in status();
//   - a full disk (or any write error) makes write() return false with one
//     notice; the caller keeps its batch and tries again, and the first
//     write that lands again gives one more notice.
// One thread writes (write, enforce_retention); queries come from any
// thread on a connection of their own, which WAL lets read while the
// writer writes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;

namespace plc_host {

struct StoredSample {
    uint32_t series = 0;          // position in HistoryStore::record_series
    double time = 0;              // Unix seconds
    double value = 0;
};

struct StoredEvent {
    double time = 0;
    std::string kind;             // "alarm", "program"
    std::string name;             // the alarm, or the command
    std::string state;            // the alarm's new state, or the outcome
    double value = 0;
    std::string detail;           // cause, who, why
};

struct SummaryBucket {
    double start = 0;             // Unix seconds, buckets of equal width
    double min = 0, max = 0, last = 0;
};

class HistoryStore {
public:
    static constexpr double kSummarySeconds = 10;
    using Notice = std::function<void(const std::string &message)>;
    struct Options {
        std::string path = "history.sqlite";
        uint64_t max_bytes = uint64_t(256) << 20;
        double max_age_s = 30 * 86400.0;
        // Tests: a bound on the database's pages, met as a full disk.
        uint64_t max_pages = 0;
    };

    HistoryStore(Options options, Notice notice);
    ~HistoryStore();
    HistoryStore(const HistoryStore &) = delete;
    HistoryStore &operator=(const HistoryStore &) = delete;

    bool open() const;
    // "recording", "paused: REASON" or "off: REASON".
    std::string status() const;

    // Writer thread. The variables recorded, by name: a sample's series
    // is its position in this list.
    void record_series(std::vector<std::string> names);
    // One transaction; false when it did not land (nothing of it is kept).
    bool write(const std::vector<StoredSample> &samples, const std::vector<StoredEvent> &events);
    // The oldest data out: past max_age, and (oldest first) while the
    // database is larger than max_bytes. Returns the points removed.
    uint64_t enforce_retention(double now);
    // Main file and write-ahead log together.
    uint64_t size_bytes() const;

    // Any thread. buckets equal slices of [from, to); a bucket without a
    // point is left out. Empty when the variable was never recorded.
    std::vector<SummaryBucket> summary(const std::string &name, double from, double to, std::size_t buckets) const;
    // Points in [from, to), oldest first, at most limit (then truncated is set).
    std::vector<std::pair<double, double>> points(const std::string &name, double from, double to,
                                                  std::size_t limit, bool *truncated = nullptr) const;
    // The time of the oldest point of the variable held.
    std::optional<double> first_time(const std::string &name) const;
    // Events in [from, to) newest first, at most limit; kind and name ""
    // match any.
    std::vector<StoredEvent> events(double from, double to, const std::string &kind, const std::string &name,
                                    std::size_t limit) const;

private:
    void start();
    bool open_database(std::string &error);
    void move_aside(const std::string &reason);
    void close_all();
    bool exec(const char *sql, std::string *error = nullptr);
    bool prepare_statements(std::string &error);
    bool resolve_series(std::string &error);
    bool write_batch(const std::vector<StoredSample> &samples, const std::vector<StoredEvent> &events);
    void set_status(std::string text);

    Options options_;
    Notice notice_;
    std::vector<std::string> series_names_;
    std::vector<int64_t> series_ids_;  // empty: to be resolved
    struct Statements;
    std::unique_ptr<Statements> statements_;
    sqlite3 *db_ = nullptr;       // the writer's
    sqlite3 *reader_ = nullptr;   // queries', under read_mutex_
    mutable std::mutex read_mutex_;
    mutable std::mutex status_mutex_;
    std::string status_ = "off: not opened";
    bool paused_ = false;
};

} // namespace plc_host
