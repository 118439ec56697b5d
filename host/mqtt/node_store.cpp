// SPDX-License-Identifier: Apache-2.0
// node_store.cpp - the edge node's file in the retain directory (node_store.h).
#include "host/mqtt/node_store.h"

#include <sqlite3.h>

#include <stdexcept>

namespace plc_host::mqtt {

namespace {

// Keeps two things in one SQLite file: a bdSeq number, and a first-in first-out queue of values
// bounded by their summed record bytes. keep() appends a batch in a transaction and trims the
// oldest rows. A reader calls oldest() and then passes the last_id it got to forget_through(), so
// rows stay on disk until they are explicitly forgotten. held_ and bytes_ mirror the row count and
// byte sum of the kept table, so each change to that table must adjust them too. Failed SQL steps
// surface as std::runtime_error.
constexpr uint64_t kOverheadBytes = 32; // per value: id, time, kind, row

// One prepared statement, finalized at the end of its scope.
class Statement {
public:
    Statement(sqlite3 *db, const char *sql)
    {
        // When this throws, the destructor does not run, but nothing leaks: SQLite sets the
        // statement to null if preparing fails.
        if (sqlite3_prepare_v2(db, sql, -1, &statement_, nullptr) != SQLITE_OK)
            throw std::runtime_error(std::string("mqtt store: ") + sqlite3_errmsg(db));
    }
    // Must run before the connection is closed, because sqlite3_close refuses while statements are
    // still open.
    ~Statement() { sqlite3_finalize(statement_); }
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;
    sqlite3_stmt *operator*() const { return statement_; }

    // SQLITE_ROW or SQLITE_DONE; anything else throws.
    int step(sqlite3 *db)
    {
        const int rc = sqlite3_step(statement_);
        if (rc != SQLITE_ROW && rc != SQLITE_DONE)
            throw std::runtime_error(std::string("mqtt store: ") + sqlite3_errmsg(db));
        return rc;
    }

private:
    sqlite3_stmt *statement_ = nullptr;
};

// The size charged against the bound, an estimate rather than SQLite's real use of the disk. A
// ten-character name with a double costs 32 + 10 + 8 = 50 bytes; with the text "ok" it costs 32 +
// 10 + 2 = 44.
uint64_t record_bytes(const StoredValue &value)
{
    const std::string *text = std::get_if<std::string>(&value.value);
    return kOverheadBytes + value.name.size() + (text ? text->size() : 8);
}

// Bind positions count from 1, while the column reads in column_value count from 0. A TimeValue
// becomes one integer of nanoseconds: 2 s and 500 ns are stored as 2000000500. The storage class
// chosen here is what column_value later checks for, so the two must change together.
void bind_value(sqlite3_stmt *statement, int column, const Value &value)
{
    if (const bool *b = std::get_if<bool>(&value))
        sqlite3_bind_int64(statement, column, *b ? 1 : 0);
    else if (const int64_t *i = std::get_if<int64_t>(&value))
        sqlite3_bind_int64(statement, column, *i);
    else if (const TimeValue *t = std::get_if<TimeValue>(&value))
        sqlite3_bind_int64(statement, column, int64_t{t->sec} * 1000000000 + t->nsec);
    else if (const double *d = std::get_if<double>(&value))
        sqlite3_bind_double(statement, column, *d);
    else
        sqlite3_bind_text(statement, column, std::get<std::string>(value).c_str(), -1, SQLITE_TRANSIENT);
}

// The value as it was kept into value; false for a row that does not fit
// its kind (a damaged file).
bool column_value(sqlite3_stmt *statement, int column, ValueKind kind, Value &value)
{
    // Read before any sqlite3_column_* getter, since a getter may convert the value and the
    // reported type would then mean nothing.
    const int type = sqlite3_column_type(statement, column);
    switch (kind) {
    case ValueKind::Bool:
        if (type != SQLITE_INTEGER)
            return false;
        value = sqlite3_column_int64(statement, column) != 0;
        return true;
    case ValueKind::Sint:
    case ValueKind::Uint:
    case ValueKind::Dint:
        if (type != SQLITE_INTEGER)
            return false;
        value = static_cast<int64_t>(sqlite3_column_int64(statement, column));
        return true;
    case ValueKind::Time: {
        if (type != SQLITE_INTEGER)
            return false;
        const int64_t ns = sqlite3_column_int64(statement, column);
        // Undoes the packing of bind_value: 2500000000 gives 2 s and 500000000 ns.
        value = TimeValue{static_cast<int32_t>(ns / 1000000000), static_cast<int32_t>(ns % 1000000000)};
        return true;
    }
    case ValueKind::Real:
        if (type != SQLITE_FLOAT)
            return false;
        value = sqlite3_column_double(statement, column);
        return true;
    case ValueKind::String:
        if (type != SQLITE_TEXT)
            return false;
        // Copied at once, because SQLite's text pointer ends with the next step or the finalize.
        value = std::string(reinterpret_cast<const char *>(sqlite3_column_text(statement, column)));
        return true;
    }
    return false;
}

} // namespace

NodeStore::NodeStore(const std::string &path, uint64_t bound_bytes) : path_(path), bound_(bound_bytes)
{
    // SQLITE_OPEN_NOMUTEX leaves out the connection's own lock, so two threads must not use db_ at
    // the same time.
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
        // A failed open usually still hands back a handle, which holds the message and has to be
        // closed. The text is copied first because closing frees it.
        const std::string why = db_ ? sqlite3_errmsg(db_) : "out of memory";
        sqlite3_close(db_);
        throw std::runtime_error("mqtt store " + path + ": " + why);
    }
    try {
        // A busy disk must not hold the worker long: a write that waits
        // over a second fails and is reported.
        sqlite3_busy_timeout(db_, 1000);
        // AUTOINCREMENT never hands out an id again, even after the table is emptied, so a
        // forget_through() with an old id cannot hit newer rows. The value column has no declared
        // type on purpose of storage: SQLite then keeps the class that was bound, and a double 3.0
        // stays a float.
        exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
             "CREATE TABLE IF NOT EXISTS node(key TEXT PRIMARY KEY, value INTEGER);"
             "CREATE TABLE IF NOT EXISTS kept(id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL,"
             " kind INTEGER NOT NULL, value, time_ms INTEGER NOT NULL, bytes INTEGER NOT NULL);");
        // The counters live only in memory, so they are rebuilt from the rows that an earlier run
        // left. COALESCE turns the NULL sum of an empty table into 0.
        Statement count(db_, "SELECT COUNT(*), COALESCE(SUM(bytes), 0) FROM kept");
        count.step(db_);
        held_ = static_cast<uint64_t>(sqlite3_column_int64(*count, 0));
        bytes_ = static_cast<uint64_t>(sqlite3_column_int64(*count, 1));
        // The file may have been filled under a larger bound than the one given now.
        drop_oldest_past_bound();
    } catch (...) {
        // The destructor does not run for a constructor that throws, so the handle is closed here.
        sqlite3_close(db_);
        throw;
    }
}

NodeStore::~NodeStore() { sqlite3_close(db_); }

void NodeStore::exec(const char *sql) const
{
    char *error = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) != SQLITE_OK) {
        // The message belongs to SQLite and is copied before sqlite3_free releases it.
        const std::string why = error ? error : sqlite3_errmsg(db_);
        sqlite3_free(error);
        throw std::runtime_error("mqtt store " + path_ + ": " + why);
    }
}

std::optional<uint64_t> NodeStore::last_bdseq() const
{
    Statement read(db_, "SELECT value FROM node WHERE key = 'bdSeq'");
    // The column is looked at only if there is a row. A missing row and a value that is no integer
    // both count as no earlier number.
    if (read.step(db_) != SQLITE_ROW || sqlite3_column_type(*read, 0) != SQLITE_INTEGER)
        return std::nullopt;
    // Brings the result into 0 to 255, whatever was saved: 256 reads back as 0.
    return static_cast<uint64_t>(sqlite3_column_int64(*read, 0)) % 256;
}

void NodeStore::save_bdseq(uint64_t bdseq)
{
    // The key is the primary key, so each save replaces the one row instead of adding another.
    Statement write(db_, "INSERT OR REPLACE INTO node(key, value) VALUES('bdSeq', ?)");
    sqlite3_bind_int64(*write, 1, static_cast<int64_t>(bdseq));
    write.step(db_);
}

void NodeStore::keep(const std::vector<StoredValue> &values)
{
    if (values.empty() || bound_ == 0) {
        // With a bound of 0 the values are counted as dropped without touching the disk; an empty
        // batch adds 0.
        dropped_ += values.size();
        return;
    }
    exec("BEGIN");
    try {
        Statement insert(db_, "INSERT INTO kept(name, kind, value, time_ms, bytes) VALUES(?, ?, ?, ?, ?)");
        for (const StoredValue &value : values) {
            const uint64_t bytes = record_bytes(value);
            // A statement that has run must be reset before it can be bound again. Old bindings
            // survive the reset, but all five are overwritten below.
            sqlite3_reset(*insert);
            sqlite3_bind_text(*insert, 1, value.name.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int(*insert, 2, static_cast<int>(value.kind));
            bind_value(*insert, 3, value.value);
            sqlite3_bind_int64(*insert, 4, static_cast<int64_t>(value.timestamp_ms));
            sqlite3_bind_int64(*insert, 5, static_cast<int64_t>(bytes));
            insert.step(db_);
            ++held_;
            bytes_ += bytes;
        }
        // Trimmed inside the transaction, so the new rows and the removal of old ones are
        // committed together. A value larger than the whole bound is itself removed again here.
        drop_oldest_past_bound();
        exec("COMMIT");
    } catch (...) {
        exec("ROLLBACK");
        // The loop has already counted rows that the rollback removed, so both counters are read
        // afresh from the table.
        Statement count(db_, "SELECT COUNT(*), COALESCE(SUM(bytes), 0) FROM kept");
        count.step(db_);
        held_ = static_cast<uint64_t>(sqlite3_column_int64(*count, 0));
        bytes_ = static_cast<uint64_t>(sqlite3_column_int64(*count, 1));
        throw;
    }
}

// Oldest first, a thousand rows a statement, until the store is within
// its bound again.
void NodeStore::drop_oldest_past_bound()
{
    while (bytes_ > bound_ && held_ > 0) {
        Statement drop(db_, "DELETE FROM kept WHERE id <= ?");
        // Only as many of the thousand as needed.
        Statement rows(db_, "SELECT id, bytes FROM kept ORDER BY id LIMIT 1000");
        uint64_t freed = 0, count = 0;
        int64_t last = 0;
        // The bound is tested before the next row is fetched, so no row is taken beyond need. With
        // a bound of 100 and three rows of 40, the first row brings 120 down to 80 and the loop
        // ends with one row to delete.
        while (bytes_ - freed > bound_ && rows.step(db_) == SQLITE_ROW) {
            last = sqlite3_column_int64(*rows, 0);
            freed += static_cast<uint64_t>(sqlite3_column_int64(*rows, 1));
            ++count;
        }
        // Ends the read of the table before rows are deleted from it.
        sqlite3_reset(*rows);
        // Without this the outer loop would spin forever if the counters claimed rows that the
        // table does not have.
        if (count == 0)
            break;
        sqlite3_bind_int64(*drop, 1, last);
        drop.step(db_);
        held_ -= count;
        bytes_ -= freed;
        dropped_ += count;
    }
}

std::vector<StoredValue> NodeStore::oldest(std::size_t max_count, int64_t &last_id) const
{
    std::vector<StoredValue> values;
    last_id = 0;
    Statement read(db_, "SELECT id, name, kind, value, time_ms FROM kept ORDER BY id LIMIT ?");
    sqlite3_bind_int64(*read, 1, static_cast<int64_t>(max_count));
    while (read.step(db_) == SQLITE_ROW) {
        StoredValue value;
        // Set before the row is checked, so last_id also moves past rows that are left out. The
        // result can therefore be empty while last_id is not 0, and forgetting through it still
        // clears those rows.
        value.id = last_id = sqlite3_column_int64(*read, 0);
        value.name = reinterpret_cast<const char *>(sqlite3_column_text(*read, 1));
        const int kind = sqlite3_column_int(*read, 2);
        value.timestamp_ms = static_cast<uint64_t>(sqlite3_column_int64(*read, 4));
        if (kind < 0 || kind > static_cast<int>(ValueKind::Real))
            continue; // a damaged row: forgotten with the others
        value.kind = static_cast<ValueKind>(kind);
        if (!column_value(*read, 3, value.kind, value.value))
            continue;
        values.push_back(std::move(value));
    }
    return values;
}

void NodeStore::forget_through(int64_t id)
{
    // Summed before the delete, while the rows can still be read. An id of 0, as oldest() gives
    // for an empty store, matches nothing because ids start at 1.
    Statement sum(db_, "SELECT COUNT(*), COALESCE(SUM(bytes), 0) FROM kept WHERE id <= ?");
    sqlite3_bind_int64(*sum, 1, id);
    sum.step(db_);
    const auto count = static_cast<uint64_t>(sqlite3_column_int64(*sum, 0));
    const auto bytes = static_cast<uint64_t>(sqlite3_column_int64(*sum, 1));
    Statement drop(db_, "DELETE FROM kept WHERE id <= ?");
    sqlite3_bind_int64(*drop, 1, id);
    drop.step(db_);
    // The clamp keeps the unsigned counters from wrapping below 0. dropped_ stays as it is, since
    // these rows were not lost to the bound.
    held_ -= std::min(held_, count);
    bytes_ -= std::min(bytes_, bytes);
}

} // namespace plc_host::mqtt
