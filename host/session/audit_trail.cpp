// SPDX-License-Identifier: Apache-2.0
// audit_trail.cpp - appending and rotating audit.jsonl.
#include "host/session/audit_trail.h"
#include "host/os/utf8_path.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace plc_host {

namespace {

std::string line_of(const AuditEntry &entry, double time)
{
    // The time is kept to the millisecond: 12.34567 is logged as 12.346.
    nlohmann::json line = {{"time", std::round(time * 1000) / 1000}, {"owner", entry.owner},
                           {"action", entry.action}, {"name", entry.name}, {"value", entry.value}};
    if (!entry.forced_by.empty())
        line["forced_by"] = entry.forced_by;
    // Bytes that are not valid UTF-8 are replaced in the output; the default handler would throw
    // instead.
    return line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

} // namespace

// The lock is held until the early lines are through, so a line appended meanwhile by another
// thread lands behind them. An early line that fails is counted, and the loop goes on to the next.
void AuditTrail::open(const std::string &directory)
{
    std::lock_guard lock(mutex_);
    path_ = utf8_string(utf8_path(directory) / "audit.jsonl");
    std::vector<std::string> early = std::move(early_);
    early_.clear();
    for (const std::string &line : early) {
        std::string error;
        if (!write_line(line, error))
            failed(error);
    }
}

void AuditTrail::append(const std::vector<AuditEntry> &entries, double time)
{
    std::lock_guard lock(mutex_);
    for (const AuditEntry &entry : entries) {
        const std::string line = line_of(entry, time);
        // An empty path_ means open() has not run yet. With kEarlyLines at 1024, the 1025th line
        // is counted as lost.
        if (path_.empty()) {
            if (early_.size() < kEarlyLines)
                early_.push_back(line);
            else
                failed("more than " + std::to_string(kEarlyLines) + " changes before the start");
            continue;
        }
        std::string error;
        if (write_line(line, error)) {
            // One success ends a run of failures, so the next failure gives a notice again.
            failing_ = false;
        } else {
            failed(error);
        }
    }
}

bool AuditTrail::write_line(const std::string &line, std::string &error)
{
    std::error_code ec;
    const auto size = std::filesystem::file_size(utf8_path(path_), ec);
    // A missing file sets ec and is created below. At 1048500 bytes a line of 100 would pass the
    // 1048576 limit, so the file is rotated first; an empty file takes a line of any length.
    if (!ec && size > 0 && size + line.size() > kRotateBytes) {
        std::filesystem::rename(utf8_path(path_), utf8_path(path_ + ".1"), ec);
        if (ec) {
            error = "cannot rotate " + path_ + ": " + ec.message();
            return false;
        }
    }
    std::FILE *file = std::fopen(path_.c_str(), "ab");
    if (file == nullptr) {
        error = "cannot open " + path_ + ": " + std::strerror(errno);
        return false;
    }
    const bool written = std::fwrite(line.data(), 1, line.size(), file) == line.size();
    // fclose may change errno, so the value fwrite left is kept for the message.
    const int saved = errno;
    const bool closed = std::fclose(file) == 0;
    if (!written || !closed) {
        error = "cannot write " + path_ + ": " + std::strerror(written ? errno : saved);
        return false;
    }
    return true;
}

// Callers hold mutex_, so the notice runs under it too. Of five failures in a row only the first
// gives a notice, while failures_ rises by five.
void AuditTrail::failed(const std::string &error)
{
    ++failures_;
    last_error_ = error;
    if (!failing_ && notice_)
        notice_("audit trail: " + error + " (changes still apply; the statistics count the lines lost)");
    failing_ = true;
}

uint64_t AuditTrail::failures() const
{
    std::lock_guard lock(mutex_);
    return failures_;
}

std::string AuditTrail::last_error() const
{
    std::lock_guard lock(mutex_);
    return last_error_;
}

} // namespace plc_host
