// SPDX-License-Identifier: Apache-2.0
// audit_trail.h - every write, force and release, and every program command,
// one JSON object a line.
//
// The file is audit.jsonl in the retain directory: {"time": Unix seconds,
// "owner", "action": "write" | "force" | "release" | "program", "name",
// "value"} (for a release the value it ended, and "forced_by", whose force
// that was; for a program command its name and outcome). When
// a line would take the file past kRotateBytes it becomes audit.jsonl.1
// (replacing the one before) and a new file begins.
//
// No request waits on the disk: append() only queues the lines (at most
// kQueueLines; kEarlyLines before the retain directory exists), and a
// writer thread of the trail's own writes them. A line that cannot be
// written, or finds the queue full because the storage does not keep up,
// does not stop the change it records: the first failure after a success
// is reported once through the notice, and the statistics count every
// lost line and keep the last reason.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace plc_host {

struct AuditEntry {
    std::string owner;
    std::string action;
    std::string name;
    std::string value;
    std::string forced_by;   // releases only
};

class AuditTrail {
public:
    static constexpr std::size_t kRotateBytes = 1 << 20;
    static constexpr std::size_t kEarlyLines = 1024;
    static constexpr std::size_t kQueueLines = 4096;
    // How long the end waits for the queued lines to be written; a writer
    // held longer by the storage is left behind.
    static constexpr std::chrono::milliseconds kDrainLimit{2000};
    using Notice = std::function<void(const std::string &message)>;

    explicit AuditTrail(Notice notice);
    ~AuditTrail();
    AuditTrail(const AuditTrail &) = delete;
    AuditTrail &operator=(const AuditTrail &) = delete;

    // From now on lines go to directory/audit.jsonl; the early ones first.
    void open(const std::string &directory);
    // Queues the lines; never waits on the storage.
    void append(const std::vector<AuditEntry> &entries, double time);
    // True once every line queued so far is written (or lost), waiting up
    // to limit.
    bool wait_written(std::chrono::milliseconds limit) const;

    uint64_t failures() const;
    std::string last_error() const;

private:
    struct State;
    std::shared_ptr<State> state_;
    std::thread writer_;
};

} // namespace plc_host
