// SPDX-License-Identifier: Apache-2.0
// host_process.h - the one launcher of plc-host for the C++ tests: plc-host
// (the build's, or another program) as a child process, its standard input
// a pipe kept open, its standard error a pipe collected as it comes, its
// standard output a pipe read line by line, a file, or closed. Waits are on
// the child's streams and exit, each with a guard (kHostGuard, generous for
// a busy two-core machine); nothing here relies on a time.
//
//   HostProcess host({"--dir", "run", "--for", "1s"});
//   host.next_line(deadline); host.err_says("..."); host.wait();
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

inline constexpr std::chrono::seconds kHostGuard{60};

class HostProcess {
public:
    using Clock = std::chrono::steady_clock;
    enum class Stdout { Pipe, File, Closed };
    struct Launch {
        std::vector<std::string> launcher;   // a command that runs it (lowered rights)
        std::string program = PLC_HOST_PATH; // the plc-host to run
        Stdout out = Stdout::Pipe;
        std::filesystem::path out_file;      // for Stdout::File
        char **environment = nullptr;        // nullptr: the test's own
    };

    explicit HostProcess(const std::vector<std::string> &args) : HostProcess(args, Launch{}) {}
    HostProcess(const std::vector<std::string> &args, const Launch &launch) : out_file_(launch.out_file)
    {
        // Everything the child needs is prepared before fork; the pipes are
        // close-on-exec, so only the dup2'd ends reach plc-host.
        std::vector<std::string> copy = launch.launcher;
        copy.push_back(launch.program);
        copy.insert(copy.end(), args.begin(), args.end());
        std::vector<char *> argv;
        for (auto &a : copy)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        char **envp = launch.environment ? launch.environment : environ;
        int in[2], out[2] = {-1, -1}, err[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0 ||
            (launch.out == Stdout::Pipe && pipe2(out, O_CLOEXEC) != 0))
            throw std::runtime_error("pipe failed");
        int out_fd = -1;
        if (launch.out == Stdout::File)
            out_fd = open(out_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(err[1], 2);
            if (launch.out == Stdout::Closed)
                close(1);
            else
                dup2(launch.out == Stdout::Pipe ? out[1] : out_fd, 1);
            execvpe(argv[0], argv.data(), envp);
            _exit(127);
        }
        close(in[0]);
        close(err[1]);
        if (out[1] >= 0)
            close(out[1]);
        if (out_fd >= 0)
            close(out_fd);
        stdin_ = in[1];
        stdout_ = out[0];
        stderr_ = err[0];
    }
    ~HostProcess()
    {
        if (pid_ > 0 && !exit_code_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        for (int fd : {stdin_, stdout_, stderr_})
            if (fd >= 0)
                close(fd);
    }
    HostProcess(const HostProcess &) = delete;
    HostProcess &operator=(const HostProcess &) = delete;

    void send(const std::string &line) { ASSERT_EQ(write(stdin_, line.data(), line.size()), ssize_t(line.size())); }
    void signal(int number) { kill(pid_, number); }
    pid_t pid() const { return pid_; }

    // The next complete stdout line (Stdout::Pipe), or nullopt at the end of
    // the output or the deadline.
    std::optional<std::string> next_line(Clock::time_point deadline)
    {
        for (;;) {
            const auto newline = out_.find('\n', taken_);
            if (newline != std::string::npos) {
                std::string line = out_.substr(taken_, newline - taken_);
                taken_ = newline + 1;
                return line;
            }
            if (!pump(deadline))
                return std::nullopt;
        }
    }
    // A reader that goes away: the piped stdout is closed.
    void close_stdout()
    {
        if (stdout_ >= 0)
            close(stdout_);
        stdout_ = -1;
    }

    // Waits until standard error holds text (true), or the host has ended
    // or the guard has passed without it (false).
    bool err_says(const std::string &text, std::chrono::seconds guard = kHostGuard)
    {
        const auto deadline = Clock::now() + guard;
        while (err_.find(text) == std::string::npos)
            if (!pump(deadline))
                return err_.find(text) != std::string::npos;
        return true;
    }

    // The host has exited (not reaped: wait() still reads its status).
    bool ended() const
    {
        siginfo_t info{};
        return waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_;
    }

    // Waits for the exit, collecting all output; the exit status (128 +
    // signal when killed), -1 past the guard.
    int wait(std::chrono::seconds guard = kHostGuard)
    {
        const auto deadline = Clock::now() + guard;
        while (pump(deadline)) {
        }
        for (;;) {
            int status = 0;
            const pid_t done = waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return *exit_code_;
            }
            if (Clock::now() > deadline)
                return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(10)); // the poll's step: streams closed, exit due
        }
    }

    // What the host has written so far (stdout: the pipe's, or the file's).
    std::string out() const
    {
        if (out_file_.empty())
            return out_;
        std::ifstream in(out_file_, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    const std::string &err()
    {
        pump(Clock::now() + std::chrono::milliseconds(1));
        return err_;
    }
    std::vector<std::string> out_lines() const
    {
        std::vector<std::string> lines;
        std::istringstream in(out());
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

private:
    // Reads what is available; false once the streams ended or at the
    // deadline.
    bool pump(Clock::time_point deadline)
    {
        if (stdout_ < 0 && stderr_ < 0)
            return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return false;
        pollfd fds[2] = {{stdout_, POLLIN, 0}, {stderr_, POLLIN, 0}};
        if (poll(fds, 2, static_cast<int>(std::min<long>(left, 100))) < 0)
            return errno == EINTR;
        drain(fds[0], stdout_, out_);
        drain(fds[1], stderr_, err_);
        return true;
    }
    static void drain(const pollfd &p, int &fd, std::string &into)
    {
        if (fd < 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR)))
            return;
        char chunk[4096];
        const ssize_t got = read(fd, chunk, sizeof chunk);
        if (got > 0) {
            into.append(chunk, static_cast<std::size_t>(got));
        } else {
            close(fd);
            fd = -1;
        }
    }

    std::filesystem::path out_file_;
    pid_t pid_ = -1;
    int stdin_ = -1, stdout_ = -1, stderr_ = -1;
    std::string out_, err_;
    std::size_t taken_ = 0;
    std::optional<int> exit_code_;
};
