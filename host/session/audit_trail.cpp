// SPDX-License-Identifier: Apache-2.0
// audit_trail.cpp - the audit trail's queue, its writer thread, appending
// and rotating audit.jsonl.
#include "host/session/audit_trail.h"
#include "host/os/utf8_path.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>

namespace plc_host {

namespace {

std::string line_of(const AuditEntry &entry, double time)
{
    nlohmann::json line = {{"time", std::round(time * 1000) / 1000}, {"owner", entry.owner},
                           {"action", entry.action}, {"name", entry.name}, {"value", entry.value}};
    if (!entry.forced_by.empty())
        line["forced_by"] = entry.forced_by;
    return line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

bool write_line(const std::string &path, const std::string &line, std::string &error)
{
    std::error_code ec;
    const auto size = std::filesystem::file_size(utf8_path(path), ec);
    if (!ec && size > 0 && size + line.size() > AuditTrail::kRotateBytes) {
        std::filesystem::rename(utf8_path(path), utf8_path(path + ".1"), ec);
        if (ec) {
            error = "cannot rotate " + path + ": " + ec.message();
            return false;
        }
    }
    std::FILE *file = std::fopen(path.c_str(), "ab");
    if (file == nullptr) {
        error = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    const bool written = std::fwrite(line.data(), 1, line.size(), file) == line.size();
    const int saved = errno;
    const bool closed = std::fclose(file) == 0;
    if (!written || !closed) {
        error = "cannot write " + path + ": " + std::strerror(written ? errno : saved);
        return false;
    }
    return true;
}

} // namespace

// What the writer shares with the trail; it outlives a trail whose writer
// the storage holds at the end.
struct AuditTrail::State {
    Notice notice;
    mutable std::mutex mutex;
    std::condition_variable wake;          // lines queued, or the end
    mutable std::condition_variable idle;  // queue empty and nothing in hand, or the writer ended
    std::deque<std::string> queue;
    bool writing = false;
    bool ending = false;
    bool ended = false;
    bool left_behind = false;              // no notices once the trail is gone
    std::string path;                      // empty: not open yet
    uint64_t failures = 0;
    bool failing = false;
    std::string last_error;

    void failed(const std::string &error) // under mutex
    {
        ++failures;
        last_error = error;
        if (!failing && notice && !left_behind)
            notice("audit trail: " + error + " (changes still apply; the statistics count the lines lost)");
        failing = true;
    }

    void run()
    {
        std::unique_lock lock(mutex);
        for (;;) {
            wake.wait(lock, [this] { return ending || !queue.empty(); });
            if (queue.empty())
                break;
            const std::string line = std::move(queue.front());
            queue.pop_front();
            writing = true;
            const std::string file = path;
            lock.unlock();
            std::string error;
            const bool ok = write_line(file, line, error);
            lock.lock();
            writing = false;
            if (ok)
                failing = false;
            else
                failed(error);
            idle.notify_all();
        }
        ended = true;
        idle.notify_all();
    }
};

AuditTrail::AuditTrail(Notice notice) : state_(std::make_shared<State>())
{
    state_->notice = std::move(notice);
}

AuditTrail::~AuditTrail()
{
    if (!writer_.joinable())
        return;
    std::unique_lock lock(state_->mutex);
    state_->ending = true;
    state_->wake.notify_all();
    if (state_->idle.wait_for(lock, kDrainLimit, [this] { return state_->ended; })) {
        lock.unlock();
        writer_.join();
    } else {
        state_->left_behind = true;
        lock.unlock();
        writer_.detach(); // holds the state it shares, nothing of the trail
    }
}

void AuditTrail::open(const std::string &directory)
{
    std::lock_guard lock(state_->mutex);
    if (writer_.joinable())
        return;
    state_->path = utf8_string(utf8_path(directory) / "audit.jsonl");
    writer_ = std::thread([state = state_] { state->run(); });
}

void AuditTrail::append(const std::vector<AuditEntry> &entries, double time)
{
    std::lock_guard lock(state_->mutex);
    for (const AuditEntry &entry : entries) {
        const bool early = state_->path.empty();
        if (state_->queue.size() >= (early ? kEarlyLines : kQueueLines)) {
            state_->failed(early ? "more than " + std::to_string(kEarlyLines) + " changes before the start"
                                 : "the audit queue is full: the storage does not keep up");
            continue;
        }
        state_->queue.push_back(line_of(entry, time));
    }
    state_->wake.notify_one();
}

bool AuditTrail::wait_written(std::chrono::milliseconds limit) const
{
    std::unique_lock lock(state_->mutex);
    return state_->idle.wait_for(lock, limit, [this] {
        return state_->ended || (!state_->path.empty() && state_->queue.empty() && !state_->writing);
    });
}

uint64_t AuditTrail::failures() const
{
    std::lock_guard lock(state_->mutex);
    return state_->failures;
}

std::string AuditTrail::last_error() const
{
    std::lock_guard lock(state_->mutex);
    return state_->last_error;
}

} // namespace plc_host
