// SPDX-License-Identifier: Apache-2.0
// console.h - the terminal's output and the run's stop request.
//
// Console serialises the output lines of all threads. Machine output (table
// rows, JSON lines) goes to stdout; with --jsonl every human message goes to
// stderr so that stdout stays one JSON object per line. A stream whose
// reader has gone (a closed pipe: `plc-host --jsonl | head -1`) is noted in
// broken_output(), which ends the run in order. StopRequest keeps
// the first reason given for ending the run (a signal, "quit", --for, or
// any front end).
#pragma once

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>

namespace plc_host {

class Console {
public:
    explicit Console(bool jsonl) : jsonl_(jsonl) {}
    void data(const std::string &line) { write(stdout, line); }
    void info(const std::string &line) { write(jsonl_ ? stderr : stdout, line); }
    void error(const std::string &line) { write(stderr, "plc-host: " + line); }
    bool jsonl() const { return jsonl_; }
    // "stdout" or "stderr" once a write found its pipe closed, else null.
    const char *broken_output() const { return broken_.load(); }

private:
    void write(std::FILE *stream, const std::string &line)
    {
        std::lock_guard lock(mutex_);
        errno = 0;
        std::fwrite(line.data(), 1, line.size(), stream);
        std::fputc('\n', stream);
        std::fflush(stream);
        if (std::ferror(stream)) {
            if (errno == EPIPE)
                broken_.store(stream == stdout ? "stdout" : "stderr");
            std::clearerr(stream);
        }
    }
    bool jsonl_;
    std::mutex mutex_;
    std::atomic<const char *> broken_{nullptr};
};

class StopRequest {
public:
    void request(const std::string &why)
    {
        std::lock_guard lock(mutex_);
        if (!reason_)
            reason_ = why;
    }
    std::optional<std::string> reason() const
    {
        std::lock_guard lock(mutex_);
        return reason_;
    }

private:
    mutable std::mutex mutex_;
    std::optional<std::string> reason_;
};

} // namespace plc_host
