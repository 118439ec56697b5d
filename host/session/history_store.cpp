// SPDX-License-Identifier: Apache-2.0
// history_store.cpp - the SQLite side of the lasting history.
#include "host/session/history_store.h"

#include "host/os/utf8_path.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <map>

namespace plc_host {
namespace {

// Keeps the history in one SQLite file through two connections: db_, which writes, and reader_,
// which answers queries under read_mutex_. The constructor opens and checks the file. From then on
// write() stores batches, each in one transaction that also updates the 10-second summaries, and
// enforce_retention() deletes old rows and shrinks the file. A failure becomes a return value, a
// status text and at most one notice for each change of state. Samples name their variable by
// position in the list given to record_series(), which therefore has to come before the first
// write that carries samples.
constexpr const char *kSchema = R"(
CREATE TABLE IF NOT EXISTS series(id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE);
CREATE TABLE IF NOT EXISTS points(series INTEGER NOT NULL, t REAL NOT NULL, v REAL NOT NULL,
                                  PRIMARY KEY(series, t)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS summary(series INTEGER NOT NULL, bucket INTEGER NOT NULL, lo REAL NOT NULL,
                                   hi REAL NOT NULL, last REAL NOT NULL, last_t REAL NOT NULL,
                                   PRIMARY KEY(series, bucket)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS events(t REAL NOT NULL, kind TEXT NOT NULL, name TEXT NOT NULL, state TEXT NOT NULL,
                                  value REAL NOT NULL, detail TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS events_by_time ON events(t);
)";

// A statement prepared for one use, finalised at the end of the scope.
class Query {
public:
    // A null connection or a failed prepare leaves the statement null. row() then returns false,
    // so callers see the same thing as a query without results and need no separate check for a
    // closed store.
    Query(sqlite3 *db, const char *sql)
    {
        if (db && sqlite3_prepare_v2(db, sql, -1, &statement_, nullptr) != SQLITE_OK)
            statement_ = nullptr;
    }
    ~Query() { sqlite3_finalize(statement_); }
    Query(const Query &) = delete;
    Query &operator=(const Query &) = delete;
    explicit operator bool() const { return statement_ != nullptr; }
    sqlite3_stmt *get() const { return statement_; }
    // Parameters are numbered from 1 here, while the columns read by real(), integer(), null() and
    // text() are numbered from 0, as SQLite counts them. Returning the object lets binds be
    // chained.
    Query &bind(int i, double v) { sqlite3_bind_double(statement_, i, v); return *this; }
    Query &bind(int i, int64_t v) { sqlite3_bind_int64(statement_, i, v); return *this; }
    Query &bind(int i, const std::string &v)
    {
        // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the string may end
        // before the statement is stepped.
        sqlite3_bind_text(statement_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
        return *this;
    }
    // False stands for the end of the rows, for an error, and for a finished statement that yields
    // no rows, such as an INSERT or DELETE. A caller that has to tell these apart must ask the
    // connection.
    bool row() { return statement_ && sqlite3_step(statement_) == SQLITE_ROW; }
    double real(int i) const { return sqlite3_column_double(statement_, i); }
    int64_t integer(int i) const { return sqlite3_column_int64(statement_, i); }
    bool null(int i) const { return sqlite3_column_type(statement_, i) == SQLITE_NULL; }
    std::string text(int i) const
    {
        const auto *p = sqlite3_column_text(statement_, i);
        return p ? std::string(reinterpret_cast<const char *>(p)) : std::string();
    }

private:
    sqlite3_stmt *statement_ = nullptr;
};

// Extended codes carry the primary code in the low byte, so the mask catches every variant: 267
// (SQLITE_CORRUPT_VTAB) & 0xff is 11, SQLITE_CORRUPT. Only these two codes lead to the file being
// moved aside; a full disk or a lock does not.
bool damaged(int code)
{
    const int primary = code & 0xff;
    return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT;
}

// UTC to the second, without colons or spaces so that it can end a file name. The result is 16
// characters, well within the buffer.
std::string time_stamp()
{
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    gmtime_r(&now, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &parts);
    return text;
}

} // namespace

// The three statements that run for each row of a batch, prepared once per connection. Pointers
// not yet prepared stay null, which sqlite3_finalize ignores, so a half-finished
// prepare_statements() can simply be dropped.
struct HistoryStore::Statements {
    sqlite3_stmt *point = nullptr, *summary = nullptr, *event = nullptr;
    ~Statements()
    {
        sqlite3_finalize(point);
        sqlite3_finalize(summary);
        sqlite3_finalize(event);
    }
};

// Opening happens here, including a check that reads through the database, so construction can
// take long on a large file and may already call the notice. Whether it worked shows in open() and
// status().
HistoryStore::HistoryStore(Options options, Notice notice) : options_(std::move(options)), notice_(std::move(notice))
{
    start();
}

HistoryStore::~HistoryStore() { close_all(); }

void HistoryStore::set_status(std::string text)
{
    std::lock_guard lock(status_mutex_);
    status_ = std::move(text);
}

std::string HistoryStore::status() const
{
    std::lock_guard lock(status_mutex_);
    return status_;
}

// Stays true while recording is paused, because a failed write keeps the connection for the next
// try.
bool HistoryStore::open() const { return db_ != nullptr; }

bool HistoryStore::exec(const char *sql, std::string *error)
{
    char *message = nullptr;
    const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &message);
    if (rc != SQLITE_OK && error)
        *error = message ? message : sqlite3_errstr(rc);
    // SQLite allocates the message, so it is freed on every path; it is null on success, which
    // sqlite3_free accepts.
    sqlite3_free(message);
    return rc == SQLITE_OK;
}

void HistoryStore::close_all()
{
    // Statements go before their connection: sqlite3_close refuses to close one that still has
    // unfinalised statements.
    statements_.reset();
    sqlite3_close(db_);
    db_ = nullptr;
    // Waits for a query in progress to end. Queries that come later find reader_ null and return
    // nothing.
    std::lock_guard lock(read_mutex_);
    sqlite3_close(reader_);
    reader_ = nullptr;
}

// Opens (or creates) the database and checks it. A damaged file is moved
// aside once and a new one made; anything else leaves the store off.
void HistoryStore::start()
{
    std::string error;
    if (open_database(error))
        return;
    // Damage shows in two ways: as an error code, when SQLite cannot read the file at all, or only
    // in the text, when quick_check ran normally and listed problems. The "damaged" prefix set by
    // open_database() carries the second case, so the two must stay in step.
    if (damaged(db_ ? sqlite3_extended_errcode(db_) : 0) || error.rfind("damaged", 0) == 0) {
        move_aside(error);
        if (open_database(error))
            return;
    }
    // Reached for faults other than damage and when the second attempt fails as well. The
    // half-open connection is closed so that db_ is null and write() returns at once.
    close_all();
    set_status("off: " + error);
    if (notice_)
        notice_("history: recording off, " + options_.path + " cannot be used: " + error);
}

bool HistoryStore::open_database(std::string &error)
{
    // Starts from nothing on each call, since move_aside() and a failed attempt both lead back
    // here.
    close_all();
    int rc = sqlite3_open_v2(options_.path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc != SQLITE_OK) {
        error = sqlite3_errstr(rc);
        return false;
    }
    sqlite3_extended_result_codes(db_, 1);
    // A lock held by another connection is waited for up to 200 ms before the call fails as busy.
    sqlite3_busy_timeout(db_, 200);
    // auto_vacuum takes effect only on a new database: the file then gives
    // back what retention frees.
    if (!exec("PRAGMA auto_vacuum=INCREMENTAL", &error))
        return false;
    Query mode(db_, "PRAGMA journal_mode=WAL");
    if (!mode.row() || mode.text(0) != "wal") {
        error = damaged(sqlite3_extended_errcode(db_)) ? sqlite3_errmsg(db_) : "WAL mode refused: " + std::string(sqlite3_errmsg(db_));
        return false;
    }
    // Gives the single row "ok", or rows that each describe a problem; the first is enough for the
    // reason.
    Query check(db_, "PRAGMA quick_check");
    if (!check.row() || check.text(0) != "ok") {
        error = "damaged: " + (check ? check.text(0) : std::string(sqlite3_errmsg(db_)));
        return false;
    }
    if (!exec("PRAGMA synchronous=FULL; PRAGMA journal_size_limit=8388608", &error) || !exec(kSchema, &error))
        return false;
    if (options_.max_pages) {
        const std::string bound = "PRAGMA max_page_count=" + std::to_string(options_.max_pages);
        exec(bound.c_str());
    }
    if (!prepare_statements(error))
        return false;
    // Ids belong to the file they were read from. A new database numbers its series afresh, so the
    // first batch has to look them up again.
    series_ids_.clear();
    {
        std::lock_guard lock(read_mutex_);
        // Opened last because a read-only connection cannot create the file; by now the file, its
        // WAL mode and its tables exist.
        rc = sqlite3_open_v2(options_.path.c_str(), &reader_, SQLITE_OPEN_READONLY, nullptr);
        if (rc != SQLITE_OK) {
            error = "queries: " + std::string(sqlite3_errstr(rc));
            return false;
        }
        sqlite3_busy_timeout(reader_, 200);
    }
    set_status("recording");
    paused_ = false;
    return true;
}

bool HistoryStore::prepare_statements(std::string &error)
{
    statements_ = std::make_unique<Statements>();
    const auto prepare = [&](const char *sql, sqlite3_stmt **out) {
        if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, out, nullptr) == SQLITE_OK)
            return true;
        error = sqlite3_errmsg(db_);
        return false;
    };
    // Replacing lets a second sample with the same series and time overwrite the first instead of
    // failing the whole batch on the primary key. In the summary's update, bare column names mean
    // the row as it was before the update, so last is chosen by the old last_t although last_t is
    // set in the same statement. A late sample can thus widen lo and hi without replacing a newer
    // last.
    return prepare("INSERT OR REPLACE INTO points(series, t, v) VALUES(?, ?, ?)", &statements_->point) &&
           prepare("INSERT INTO summary(series, bucket, lo, hi, last, last_t) VALUES(?, ?, ?, ?, ?, ?) "
                   "ON CONFLICT(series, bucket) DO UPDATE SET lo = min(lo, excluded.lo), hi = max(hi, excluded.hi), "
                   "last = CASE WHEN excluded.last_t >= last_t THEN excluded.last ELSE last END, "
                   "last_t = max(last_t, excluded.last_t)",
                   &statements_->summary) &&
           prepare("INSERT INTO events(t, kind, name, state, value, detail) VALUES(?, ?, ?, ?, ?, ?)",
                   &statements_->event);
}

void HistoryStore::move_aside(const std::string &reason)
{
    // Both connections must let go of the file before it is renamed and its side files are
    // removed.
    close_all();
    const std::string aside = options_.path + ".damaged-" + time_stamp();
    std::error_code ec;
    std::filesystem::rename(utf8_path(options_.path), utf8_path(aside), ec);
    // The log and its shared-memory index belong to the old database and must not be left beside a
    // new one of the same name.
    for (const char *suffix : {"-wal", "-shm"})
        std::filesystem::remove(utf8_path(options_.path + suffix), ec);
    if (notice_)
        notice_("history: " + options_.path + " is damaged (" + reason + "): moved aside to " + aside +
                ", a new database started");
}

// Only notes the names; dropping the ids makes the next batch resolve them inside its own
// transaction.
void HistoryStore::record_series(std::vector<std::string> names)
{
    series_names_ = std::move(names);
    series_ids_.clear();
}

// Turns positions in the name list into row ids. A known name keeps its id, so a variable goes on
// with its earlier history after a restart, and a name listed twice gets the same id at both
// positions. The result of the insert is not looked at: if it failed, the select finds no row and
// reports that.
bool HistoryStore::resolve_series(std::string &error)
{
    if (series_ids_.size() == series_names_.size())
        return true;
    std::vector<int64_t> ids;
    for (const std::string &name : series_names_) {
        Query insert(db_, "INSERT OR IGNORE INTO series(name) VALUES(?)");
        insert.bind(1, name);
        insert.row();
        Query select(db_, "SELECT id FROM series WHERE name = ?");
        select.bind(1, name);
        if (!select.row()) {
            error = sqlite3_errmsg(db_);
            return false;
        }
        ids.push_back(select.integer(0));
    }
    // Stored only when every name has an id, so a lookup that stops halfway is not taken for a
    // finished one.
    series_ids_ = std::move(ids);
    return true;
}

bool HistoryStore::write(const std::vector<StoredSample> &samples, const std::vector<StoredEvent> &events)
{
    if (!db_)
        return false;
    if (write_batch(samples, events)) {
        if (paused_ && notice_)
            notice_("history: recording resumed");
        paused_ = false;
        set_status("recording");
        return true;
    }
    // Code and message are read before the rollback, which would replace them with its own result.
    const int code = sqlite3_extended_errcode(db_);
    const std::string reason = sqlite3_errmsg(db_);
    // Fails without effect when no transaction is open, for instance when BEGIN itself was refused
    // or SQLite has already rolled back.
    exec("ROLLBACK");
    if (damaged(code)) {
        move_aside(reason);
        std::string error;
        if (!open_database(error)) {
            close_all();
            set_status("off: " + error);
            if (notice_)
                notice_("history: recording off: " + error);
        }
        // False even when a new database was opened, because this batch is not in it; the caller
        // offers it again.
        return false;
    }
    // paused_ limits a run of failures to one notice, while the status below follows the latest
    // reason.
    if (!paused_ && notice_)
        notice_("history: cannot write " + options_.path + " (" + reason + "): recording paused until it can");
    paused_ = true;
    set_status("paused: " + reason);
    return false;
}

bool HistoryStore::write_batch(const std::vector<StoredSample> &samples, const std::vector<StoredEvent> &events)
{
    std::string error;
    // IMMEDIATE takes the write lock at the start, so a lock held elsewhere shows before any row
    // is written.
    if (!exec("BEGIN IMMEDIATE", &error) || !resolve_series(error))
        return false;
    struct Fold {
        double lo, hi, last, last_t;
    };
    // Gathers the batch per series and 10-second bucket, so the summary gets one upsert per
    // bucket, not one per point. Samples of one series at 101, 104 and 109 s with values 5, 2 and
    // 9 all fall in bucket 10 and become lo 2, hi 9, last 9.
    std::map<std::pair<int64_t, int64_t>, Fold> folds;
    for (const StoredSample &s : samples) {
        // A position beyond the list has no series to go to; the sample is skipped and the rest of
        // the batch goes on.
        if (s.series >= series_ids_.size())
            continue;
        const int64_t id = series_ids_[s.series];
        sqlite3_stmt *st = statements_->point;
        // A statement that has been stepped must be reset before it takes new values.
        sqlite3_reset(st);
        sqlite3_bind_int64(st, 1, id);
        sqlite3_bind_double(st, 2, s.time);
        sqlite3_bind_double(st, 3, s.value);
        if (sqlite3_step(st) != SQLITE_DONE)
            return false;
        const auto key = std::make_pair(id, static_cast<int64_t>(std::floor(s.time / kSummarySeconds)));
        const auto [it, fresh] = folds.try_emplace(key, Fold{s.value, s.value, s.value, s.time});
        if (!fresh) {
            Fold &f = it->second;
            f.lo = std::min(f.lo, s.value);
            f.hi = std::max(f.hi, s.value);
            // On equal times the later sample wins, matching the replace in points.
            if (s.time >= f.last_t) {
                f.last = s.value;
                f.last_t = s.time;
            }
        }
    }
    for (const auto &[key, f] : folds) {
        sqlite3_stmt *st = statements_->summary;
        sqlite3_reset(st);
        sqlite3_bind_int64(st, 1, key.first);
        sqlite3_bind_int64(st, 2, key.second);
        sqlite3_bind_double(st, 3, f.lo);
        sqlite3_bind_double(st, 4, f.hi);
        sqlite3_bind_double(st, 5, f.last);
        sqlite3_bind_double(st, 6, f.last_t);
        if (sqlite3_step(st) != SQLITE_DONE)
            return false;
    }
    for (const StoredEvent &e : events) {
        sqlite3_stmt *st = statements_->event;
        sqlite3_reset(st);
        sqlite3_bind_double(st, 1, e.time);
        // SQLITE_STATIC avoids a copy: the strings belong to the caller's batch, which outlives
        // the step below, and they are bound anew before each further step.
        sqlite3_bind_text(st, 2, e.kind.data(), static_cast<int>(e.kind.size()), SQLITE_STATIC);
        sqlite3_bind_text(st, 3, e.name.data(), static_cast<int>(e.name.size()), SQLITE_STATIC);
        sqlite3_bind_text(st, 4, e.state.data(), static_cast<int>(e.state.size()), SQLITE_STATIC);
        sqlite3_bind_double(st, 5, e.value);
        sqlite3_bind_text(st, 6, e.detail.data(), static_cast<int>(e.detail.size()), SQLITE_STATIC);
        if (sqlite3_step(st) != SQLITE_DONE)
            return false;
    }
    return exec("COMMIT", &error);
}

uint64_t HistoryStore::size_bytes() const
{
    std::error_code ec;
    uint64_t total = 0;
    for (const char *suffix : {"", "-wal"}) {
        // A file that is not there, such as a log not yet created, counts as nothing.
        const auto size = std::filesystem::file_size(utf8_path(options_.path + suffix), ec);
        if (!ec)
            total += size;
    }
    return total;
}

uint64_t HistoryStore::enforce_retention(double now)
{
    if (!db_)
        return 0;
    uint64_t removed = 0;
    const double cutoff = now - options_.max_age_s;
    {
        Query old_points(db_, "DELETE FROM points WHERE series = ?1 AND t < ?2");
        Query old_summary(db_, "DELETE FROM summary WHERE series = ?1 AND bucket < ?2");
        Query ids(db_, "SELECT id FROM series");
        exec("BEGIN IMMEDIATE");
        while (ids.row()) {
            const int64_t id = ids.integer(0);
            sqlite3_reset(old_points.get());
            old_points.bind(1, id).bind(2, cutoff);
            old_points.row();
            removed += static_cast<uint64_t>(sqlite3_changes(db_));
            sqlite3_reset(old_summary.get());
            // Only buckets that end at or before the cutoff go. With a cutoff of 1005 s the limit
            // is bucket 100, so the one covering 1000 to 1010 s stays although some of its points
            // are gone.
            old_summary.bind(1, id).bind(2, static_cast<int64_t>(std::floor(cutoff / kSummarySeconds)));
            old_summary.row();
        }
        Query old_events(db_, "DELETE FROM events WHERE t < ?1");
        old_events.bind(1, cutoff);
        old_events.row();
        exec("COMMIT");
    }
    // By size: the oldest part of the time held goes (the part the excess
    // suggests, between a twentieth and a half), until the pages in use are
    // below nine tenths of the bound.
    for (int round = 0; round < 100; ++round) {
        // Deleted rows leave free pages in the file until the vacuum below, so these are
        // subtracted; otherwise the loop would see no progress and go on deleting.
        Query pages(db_, "SELECT (SELECT page_count FROM pragma_page_count()) - "
                         "(SELECT freelist_count FROM pragma_freelist_count()), "
                         "(SELECT page_size FROM pragma_page_size())");
        if (!pages.row())
            break;
        const double used = static_cast<double>(pages.integer(0)) * static_cast<double>(pages.integer(1));
        if (used <= 0.9 * static_cast<double>(options_.max_bytes))
            break;
        Query span(db_, "SELECT MIN(first), MAX(last) FROM (SELECT (SELECT MIN(t) FROM points WHERE series = s.id) "
                        "AS first, (SELECT MAX(t) FROM points WHERE series = s.id) AS last FROM series s)");
        if (!span.row() || span.null(0))
            break;
        // With use right at max_bytes, 1 - 0.85 = 0.15 of the span goes; at twice max_bytes the
        // result of 0.575 is held to 0.5.
        const double part = std::clamp(1 - 0.85 * static_cast<double>(options_.max_bytes) / used, 0.05, 0.5);
        // The minimum of one second puts the limit past the oldest point even when all points
        // share one time, so a round always has something to delete.
        const double until = span.real(0) + std::max(1.0, (span.real(1) - span.real(0)) * part);
        Query ids(db_, "SELECT id FROM series");
        Query drop(db_, "DELETE FROM points WHERE series = ?1 AND t < ?2");
        Query drop_summary(db_, "DELETE FROM summary WHERE series = ?1 AND bucket < ?2");
        exec("BEGIN IMMEDIATE");
        while (ids.row()) {
            sqlite3_reset(drop.get());
            drop.bind(1, ids.integer(0)).bind(2, until);
            drop.row();
            removed += static_cast<uint64_t>(sqlite3_changes(db_));
            sqlite3_reset(drop_summary.get());
            drop_summary.bind(1, ids.integer(0)).bind(2, static_cast<int64_t>(std::floor(until / kSummarySeconds)));
            drop_summary.row();
        }
        Query drop_events(db_, "DELETE FROM events WHERE t < ?1");
        drop_events.bind(1, until);
        drop_events.row();
        exec("COMMIT");
    }
    // Hands the free pages back, then the checkpoint moves the log into the main file and cuts it
    // to zero length. Both come after the deletes so that the space freed leaves the disk in the
    // same call.
    exec("PRAGMA incremental_vacuum");
    exec("PRAGMA wal_checkpoint(TRUNCATE)");
    return removed;
}

std::vector<SummaryBucket> HistoryStore::summary(const std::string &name, double from, double to,
                                                 std::size_t buckets) const
{
    std::vector<SummaryBucket> out;
    // Written as a negation so that a NaN bound is refused too.
    if (!(to > from) || buckets == 0)
        return out;
    const double width = (to - from) / static_cast<double>(buckets);
    struct Fold {
        bool used = false;
        double lo = 0, hi = 0, last = 0, last_t = 0;
    };
    std::vector<Fold> folds(buckets);
    const auto fold = [&](double t, double lo, double hi, double last, double last_t) {
        // The clamp takes in a stored bucket that begins before from: with from 1005 and width 10,
        // the one starting at 1000 gives -0.5 and lands in slice 0. It also keeps a rounding error
        // near to from reaching past the last slice.
        const auto i = static_cast<std::size_t>(std::clamp((t - from) / width, 0.0, static_cast<double>(buckets - 1)));
        Fold &f = folds[i];
        if (!f.used) {
            f = {true, lo, hi, last, last_t};
            return;
        }
        f.lo = std::min(f.lo, lo);
        f.hi = std::max(f.hi, hi);
        if (last_t >= f.last_t) {
            f.last = last;
            f.last_t = last_t;
        }
    };
    std::lock_guard lock(read_mutex_);
    if (!reader_)
        return out;
    // Slices of 10 s or more are built from stored summaries, each counted whole in the slice
    // where it starts. Narrower slices need the points themselves, where one value serves as lo,
    // hi and last.
    if (width >= kSummarySeconds) {
        Query q(reader_, "SELECT bucket, lo, hi, last, last_t FROM summary WHERE series = "
                         "(SELECT id FROM series WHERE name = ?1) AND bucket >= ?2 AND bucket < ?3 ORDER BY bucket");
        q.bind(1, name)
            .bind(2, static_cast<int64_t>(std::floor(from / kSummarySeconds)))
            .bind(3, static_cast<int64_t>(std::ceil(to / kSummarySeconds)));
        while (q.row())
            fold(static_cast<double>(q.integer(0)) * kSummarySeconds, q.real(1), q.real(2), q.real(3), q.real(4));
    } else {
        Query q(reader_, "SELECT t, v FROM points WHERE series = (SELECT id FROM series WHERE name = ?1) "
                         "AND t >= ?2 AND t < ?3 ORDER BY t");
        q.bind(1, name).bind(2, from).bind(3, to);
        while (q.row())
            fold(q.real(0), q.real(1), q.real(1), q.real(1), q.real(0));
    }
    for (std::size_t i = 0; i < buckets; ++i)
        if (folds[i].used)
            out.push_back({from + static_cast<double>(i) * width, folds[i].lo, folds[i].hi, folds[i].last});
    return out;
}

std::vector<std::pair<double, double>> HistoryStore::points(const std::string &name, double from, double to,
                                                            std::size_t limit, bool *truncated) const
{
    std::vector<std::pair<double, double>> out;
    std::lock_guard lock(read_mutex_);
    if (truncated)
        *truncated = false;
    if (!reader_)
        return out;
    Query q(reader_, "SELECT t, v FROM points WHERE series = (SELECT id FROM series WHERE name = ?1) "
                     "AND t >= ?2 AND t < ?3 ORDER BY t LIMIT ?4");
    // Asks for one row more than wanted: with a limit of 1000, the arrival of row 1001 proves that
    // more exist, and it is not returned.
    q.bind(1, name).bind(2, from).bind(3, to).bind(4, static_cast<int64_t>(limit) + 1);
    while (q.row()) {
        if (out.size() == limit) {
            if (truncated)
                *truncated = true;
            break;
        }
        out.emplace_back(q.real(0), q.real(1));
    }
    return out;
}

std::optional<double> HistoryStore::first_time(const std::string &name) const
{
    std::lock_guard lock(read_mutex_);
    Query q(reader_, "SELECT MIN(t) FROM points WHERE series = (SELECT id FROM series WHERE name = ?1)");
    q.bind(1, name);
    // MIN over no rows still yields one row, holding NULL, so both checks are needed to tell "no
    // points" from a time.
    if (!q.row() || q.null(0))
        return std::nullopt;
    return q.real(0);
}

std::vector<StoredEvent> HistoryStore::events(double from, double to, const std::string &kind,
                                              const std::string &name, std::size_t limit) const
{
    std::vector<StoredEvent> out;
    std::lock_guard lock(read_mutex_);
    // Sorting newest first before the limit means a full answer lacks the oldest events of the
    // range. Names match without regard to ASCII case, kinds exactly.
    Query q(reader_, "SELECT t, kind, name, state, value, detail FROM events WHERE t >= ?1 AND t < ?2 "
                     "AND (?3 = '' OR kind = ?3) AND (?4 = '' OR name = ?4 COLLATE NOCASE) ORDER BY t DESC LIMIT ?5");
    q.bind(1, from).bind(2, to).bind(3, kind).bind(4, name).bind(5, static_cast<int64_t>(limit));
    while (q.row())
        out.push_back({q.real(0), q.text(1), q.text(2), q.text(3), q.real(4), q.text(5)});
    return out;
}

} // namespace plc_host
