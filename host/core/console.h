// console.h - the terminal's output and the run's stop request.
//
// Console serialises the output lines of all threads. Machine output (table
// rows, JSON lines) goes to stdout; with --jsonl every human message goes to
// stderr so that stdout stays one JSON object per line. StopRequest keeps
// the first reason given for ending the run (a signal, "quit", --for, or
// any front end).
#pragma once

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

private:
    void write(std::FILE *stream, const std::string &line)
    {
        std::lock_guard lock(mutex_);
        std::fwrite(line.data(), 1, line.size(), stream);
        std::fputc('\n', stream);
        std::fflush(stream);
    }
    bool jsonl_;
    std::mutex mutex_;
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
