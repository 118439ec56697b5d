// SPDX-License-Identifier: Apache-2.0
// module_check_posix.cpp - the checking child on POSIX: posix_spawn of the
// checker with its output on a pipe, a poll-bounded wait, SIGKILL at the
// time limit (module_check.h).
#include "host/program/module_check.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

// Runs the module check in a spawned process and turns its outcome into a ModuleReport.
// check_module_in_child starts the checker with both output streams on one pipe; read_output and
// then reap share one deadline. The output is parsed once the child has ended without a signal,
// and a start error, a signal, a timeout or a missing report line becomes a report with just error
// set. The parent closes its own write end before reading, since otherwise the end of the output
// would not show.
extern char **environ;

namespace plc_host {

namespace {

using Clock = std::chrono::steady_clock;
// The report is a few kilobytes; a module that prints more is cut off.
constexpr std::size_t kMaxChildOutput = 1u << 20;

ModuleReport failed(std::string why)
{
    ModuleReport report;
    report.error = std::move(why);
    return report;
}

// Clamped to 0..1000, so the value fits poll's int and the deadline is looked at again each
// second: 10 s left gives 1000, 250 ms gives 250. 0 means the time is up.
int milliseconds_left(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1000));
}

// Reads the child's output until it closes it or the deadline passes;
// false at the deadline.
bool read_output(int fd, std::string &output, Clock::time_point deadline)
{
    char chunk[4096];
    for (;;) {
        const int wait = milliseconds_left(deadline);
        if (wait == 0)
            return false;
        pollfd p{fd, POLLIN, 0};
        const int ready = poll(&p, 1, wait);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            continue;
        const ssize_t got = read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return true;
        // Past the cap the pipe is still drained but the data dropped, so a child that prints much
        // does not block on a full pipe.
        if (output.size() < kMaxChildOutput)
            output.append(chunk, static_cast<std::size_t>(got));
    }
}

// The child's exit status, waiting (sleep-poll) until the deadline; nullopt
// when it is still running then.
std::optional<int> reap(pid_t pid, Clock::time_point deadline)
{
    for (;;) {
        int status = 0;
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid)
            return status;
        if (done < 0 && errno != EINTR)
            return 0;
        if (Clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

} // namespace

std::string own_executable_path()
{
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : self.string();
}

ModuleReport check_module_in_child(const std::string &checker, const std::string &module_path,
                                   const std::string &retain_dir, const std::optional<std::string> &plc_id,
                                   std::chrono::milliseconds limit)
{
    std::vector<std::string> args{checker, kCheckChildFlag, module_path, retain_dir};
    if (plc_id)
        args.push_back(*plc_id);
    // These pointers lead into the strings of args, so args must be complete before this loop and
    // stay unchanged until the spawn.
    std::vector<char *> argv;
    for (auto &arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    int out[2];
    // Close-on-exec keeps the pipe's own descriptors out of the checker; the dup2 copies at 1 and
    // 2 do not inherit the flag and stay open.
    if (pipe2(out, O_CLOEXEC) != 0)
        return failed(std::string("cannot start the module check: ") + std::strerror(errno));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, checker.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (spawned != 0) {
        close(out[0]);
        return failed("cannot start the module check " + checker + ": " + std::strerror(spawned));
    }
    const auto deadline = Clock::now() + limit;
    std::string output;
    const bool answered = read_output(out[0], output, deadline);
    close(out[0]);
    std::optional<int> status = answered ? reap(pid, deadline) : std::nullopt;
    if (!status) {
        // SIGKILL cannot be caught, so the blocking waitpid that follows collects the child and
        // leaves no zombie.
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        // Rounds up to whole seconds: 10000 ms reads as 10, 1500 ms as 2.
        return failed("the module did not finish loading within " + std::to_string((limit.count() + 999) / 1000) +
                      " s while being checked");
    }
    if (WIFSIGNALED(*status))
        return failed("the module crashed while being checked");
    if (auto report = parse_report(output))
        return *report;
    return failed("the module crashed while being checked");
}

} // namespace plc_host
