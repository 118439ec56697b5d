// SPDX-License-Identifier: Apache-2.0
// audit_trail.h - every write, force and release, and every program command,
// one JSON object a line.
//
// The file is audit.jsonl in the retain directory: {"time": Unix seconds,
// "owner", "action": "write" | "force" | "release" | "program", "name",
// "value"} (for a release the value it ended, and "forced_by", whose force
// that was; for a program command its name and outcome). When
// a line would take the file past kRotateBytes it becomes audit.jsonl.1
// (replacing the one before) and a new file begins. Lines come from the
// front ends' threads, never from the reader or the cycle; changes made
// before the session starts (the command line's) wait in memory, at most
// kEarlyLines of them, until the retain directory exists.
//
// A line that cannot be written does not stop the change it records: the
// first failure after a success is reported once through the notice, and
// the statistics count every failed line and keep the last reason.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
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
    using Notice = std::function<void(const std::string &message)>;

    explicit AuditTrail(Notice notice) : notice_(std::move(notice)) {}
    // From now on lines go to directory/audit.jsonl; the early ones first.
    void open(const std::string &directory);
    void append(const std::vector<AuditEntry> &entries, double time);

    uint64_t failures() const;
    std::string last_error() const;

private:
    bool write_line(const std::string &line, std::string &error);
    void failed(const std::string &error);

    Notice notice_;
    mutable std::mutex mutex_;
    std::string path_;                    // empty: not open yet
    std::vector<std::string> early_;
    uint64_t failures_ = 0;
    bool failing_ = false;
    std::string last_error_;
};

} // namespace plc_host
