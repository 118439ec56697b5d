// SPDX-License-Identifier: Apache-2.0
// node_store.h - what the edge node keeps on disk in the retain directory
// (one SQLite file, mqtt_node.sqlite3): the bdSeq of its last connect, so
// that the count goes on across restarts of plc-host, and the store of
// values that could not be sent while the broker (or the primary host
// application) was away, replayed as historical data once the node is
// born again.
//
// The store is bounded by its record bytes (name, value and fixed
// overhead per value); past the bound the oldest values go first and are
// counted. Values come back in the order they were kept, which is their
// time order. Only the front end's worker thread uses it.
#pragma once

#include "host/session/variables.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;

namespace plc_host::mqtt {

struct StoredValue {
    int64_t id = 0;               // the store's order (set when read back)
    std::string name;             // the metric's name when it was kept
    ValueKind kind = ValueKind::Bool;
    Value value;
    uint64_t timestamp_ms = 0;
};

class NodeStore {
public:
    // Opens (or creates) the file; throws std::runtime_error with the
    // reason when it cannot be used. bound_bytes 0: no values are kept.
    NodeStore(const std::string &path, uint64_t bound_bytes);
    ~NodeStore();
    NodeStore(const NodeStore &) = delete;
    NodeStore &operator=(const NodeStore &) = delete;

    // The bdSeq of the last connect (nullopt on the first ever), and the
    // one of the connect about to be made.
    std::optional<uint64_t> last_bdseq() const;
    void save_bdseq(uint64_t bdseq);

    // Keeps the values (one transaction), dropping the oldest past the bound.
    void keep(const std::vector<StoredValue> &values);
    // The oldest values kept, at most max_count rows read; last_id is the
    // id of the last row read (0: none), rows that no longer read as a
    // value (a damaged file) left out.
    std::vector<StoredValue> oldest(std::size_t max_count, int64_t &last_id) const;
    // Forgets the values up to and including the id.
    void forget_through(int64_t id);

    uint64_t held() const { return held_; }
    uint64_t held_bytes() const { return bytes_; }
    uint64_t dropped() const { return dropped_; }
    uint64_t bound_bytes() const { return bound_; }

private:
    void exec(const char *sql) const;
    void drop_oldest_past_bound();

    sqlite3 *db_ = nullptr;
    std::string path_;
    uint64_t bound_ = 0;
    uint64_t held_ = 0, bytes_ = 0, dropped_ = 0;
};

} // namespace plc_host::mqtt
