// SPDX-License-Identifier: Apache-2.0
// web_bench.cpp - what the web panel costs the running program: the real
// module in a Session with all 191 variables watched and the panel on a
// loopback port, measured first with no client and then with 16 push-stream
// clients (in a child process, so that their work is not counted as the
// host's):
//   - lateness of each debug buffer's arrival at the reader against the
//     base-period schedule (p50, p99), and debug buffers lost (cycles that
//     packed none);
//   - the host process's CPU time (all its threads, the cycle included);
//   - GET /api/values for 10 variables, latency p50/p99 with 1 and with 16
//     concurrent clients;
//   - GET /api/stats, latency p50/p99 of one good client polling while 100
//     slow-header connections (one header byte a second, each from a
//     loopback address of its own, connecting again when cut) are held,
//     against none.
// Every client connects from a loopback address of its own (the panel
// takes at most 8 connections per address).
// Writes one JSON object (bench/run turns it into table rows).
//   bench_web MODULE_PATH SECONDS_PER_PHASE OUTPUT.json
//   bench_web --push-clients PORT COUNT   (the child: reads until stdin ends)
#include "host/session/session.h"
#include "host/web/web_panel.h"
#include "bench/buffer_lateness.h"

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;
using plc_host::Session;

// A loopback address of a client's own: 127.0.K/256.K%256 from 127.0.1.0 on.
in_addr_t client_address(int k)
{
    return htonl(INADDR_LOOPBACK + static_cast<uint32_t>(256 + k));
}

int connect_to(int port, int client = 0)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in source{};
    source.sin_family = AF_INET;
    source.sin_addr.s_addr = client_address(client);
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&source), sizeof source) != 0) {
        close(fd);
        return -1;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return fd;
}

// One GET on a fresh connection (the panel closes each after its answer);
// true for a 200 answer read to its end.
std::string host_header(int port) { return "Host: 127.0.0.1:" + std::to_string(port) + "\r\n"; }

bool http_get(int port, const std::string &path, int client = 0)
{
    const int fd = connect_to(port, client);
    if (fd < 0)
        return false;
    const std::string request = "GET " + path + " HTTP/1.1\r\n" + host_header(port) + "\r\n";
    bool ok = send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
    std::string answer;
    char chunk[4096];
    ssize_t got;
    while (ok && (got = recv(fd, chunk, sizeof chunk, 0)) > 0)
        answer.append(chunk, static_cast<std::size_t>(got));
    close(fd);
    return ok && answer.rfind("HTTP/1.1 200", 0) == 0;
}

double percentile(std::vector<double> samples, double p)
{
    if (samples.empty())
        return 0;
    std::sort(samples.begin(), samples.end());
    const std::size_t k = std::min(samples.size() - 1, static_cast<std::size_t>(p / 100.0 * samples.size()));
    return samples[k];
}

double process_cpu_seconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The child: COUNT push streams read and discarded until stdin ends.
int run_push_clients(int port, int count)
{
    std::atomic<uint64_t> bytes{0};
    std::vector<int> fds;
    for (int i = 0; i < count; ++i) {
        const int fd = connect_to(port, 100 + i);
        const std::string request = "GET /api/events HTTP/1.1\r\n" + host_header(port) + "\r\n";
        if (fd < 0 || send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0)
            return 1;
        fds.push_back(fd);
    }
    std::vector<std::thread> readers;
    for (int fd : fds)
        readers.emplace_back([fd, &bytes] {
            char chunk[16384];
            ssize_t got;
            while ((got = recv(fd, chunk, sizeof chunk, 0)) > 0)
                bytes += static_cast<uint64_t>(got);
        });
    char c;
    while (read(STDIN_FILENO, &c, 1) > 0) {
    }
    for (int fd : fds)
        shutdown(fd, SHUT_RDWR);
    for (auto &t : readers)
        t.join();
    std::fprintf(stderr, "push clients: %d streams, %llu bytes\n", count,
                 static_cast<unsigned long long>(bytes.load()));
    return 0;
}

// Arrival lateness and losses of the debug buffers during phases of one
// kind; the two kinds alternate, so that a change in the machine's load
// falls on both alike.
struct Phases {
    std::vector<double> late_us;
    int64_t cycles = 0, buffers = 0;
    uint64_t missed = 0;
    double cpu_s = 0, seconds = 0;

    void measure(Session &session, double phase_seconds);
    nlohmann::json summary() const;
};

void Phases::measure(Session &session, double phase_seconds)
{
    const auto before = session.stats();
    const double cpu_before = process_cpu_seconds();
    const auto lateness = plc_host::bench::buffer_lateness_us(session, phase_seconds);
    cpu_s += process_cpu_seconds() - cpu_before;
    seconds += phase_seconds;
    const auto after = session.stats();
    late_us.insert(late_us.end(), lateness.late_us.begin(), lateness.late_us.end());
    cycles += static_cast<int64_t>(after.cycles - before.cycles);
    buffers += static_cast<int64_t>(after.buffers - before.buffers);
    missed += lateness.missed;
}

nlohmann::json Phases::summary() const
{
    return {{"late_p50_us", percentile(late_us, 50)}, {"late_p99_us", percentile(late_us, 99)},
            {"cycles", cycles}, {"buffers", buffers}, {"lost_buffers", std::max<int64_t>(0, cycles - buffers)},
            {"missed_by_subscriber", missed}, {"cpu_s", cpu_s}, {"seconds", seconds}};
}

nlohmann::json values_latency(int port, int clients, double seconds)
{
    const std::string path = "/api/values?names=LEVEL,LEVEL_OUT,HIGH_ACTIVE,HIGH_REQUEST,LOW_REQUEST,"
                             "OFF_REQUEST,HIGH_LEVEL,LOW_LEVEL,STEP_TIMER.PT,STEP_TIMER.ET";
    std::vector<std::vector<double>> samples(static_cast<std::size_t>(clients));
    std::atomic<int> failures{0};
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c)
        threads.emplace_back([&, c] {
            while (Clock::now() < end) {
                const auto start = Clock::now();
                if (!http_get(port, path, 200 + c))
                    ++failures;
                samples[static_cast<std::size_t>(c)].push_back(
                    std::chrono::duration<double, std::micro>(Clock::now() - start).count());
            }
        });
    for (auto &t : threads)
        t.join();
    std::vector<double> all;
    for (auto &s : samples)
        all.insert(all.end(), s.begin(), s.end());
    return {{"p50_us", percentile(all, 50)}, {"p99_us", percentile(all, 99)}, {"requests", all.size()},
            {"failures", failures.load()}};
}

// Slow-header connections kept open by one thread: each sends a request
// line and then one header byte a second; one that is cut is made again.
class SlowClients {
public:
    SlowClients(int port, int count) : port_(port), fds_(static_cast<std::size_t>(count), -1)
    {
        thread_ = std::thread([this] { run(); });
    }
    ~SlowClients()
    {
        stop_ = true;
        thread_.join();
        for (int fd : fds_)
            if (fd >= 0)
                close(fd);
    }
    uint64_t reconnections() const { return reconnections_.load(); }

private:
    void run()
    {
        while (!stop_) {
            for (std::size_t k = 0; k < fds_.size() && !stop_; ++k) {
                int &fd = fds_[k];
                char probe;
                if (fd >= 0 && recv(fd, &probe, 1, MSG_DONTWAIT) == 0) {
                    close(fd); // cut by the panel
                    fd = -1;
                }
                if (fd < 0) {
                    fd = connect_to(port_, 1000 + static_cast<int>(k));
                    const std::string start = "GET /api/stats HTTP/1.1\r\n" + host_header(port_) + "X-Slow: ";
                    if (fd >= 0 && send(fd, start.data(), start.size(), MSG_NOSIGNAL) < 0) {
                        close(fd);
                        fd = -1;
                    }
                    ++reconnections_;
                } else if (send(fd, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
                    close(fd);
                    fd = -1;
                }
            }
            for (int i = 0; i < 10 && !stop_; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

    const int port_;
    std::vector<int> fds_;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> reconnections_{0};
    std::thread thread_;
};

// One good client asking for /api/stats every 20 ms.
nlohmann::json stats_latency(int port, double seconds)
{
    std::vector<double> samples;
    int failures = 0;
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
        const auto start = Clock::now();
        if (!http_get(port, "/api/stats", 1))
            ++failures;
        samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return {{"p50_us", percentile(samples, 50)}, {"p99_us", percentile(samples, 99)},
            {"requests", samples.size()}, {"failures", failures}};
}

pid_t spawn_push_clients(const char *self, int port, int count, int *stdin_fd)
{
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0)
        return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[0], STDIN_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[1]);
    const std::string port_text = std::to_string(port), count_text = std::to_string(count);
    const char *argv[] = {self, "--push-clients", port_text.c_str(), count_text.c_str(), nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, self, &actions, nullptr, const_cast<char **>(argv), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(pipe_fds[0]);
    *stdin_fd = pipe_fds[1];
    return pid;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 4 && std::string(argv[1]) == "--push-clients")
        return run_push_clients(std::atoi(argv[2]), std::atoi(argv[3]));
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s MODULE_PATH SECONDS_PER_PHASE OUTPUT.json\n", argv[0]);
        return 2;
    }
    const std::string self = std::filesystem::absolute(argv[0]).string();
    const std::string output = std::filesystem::absolute(argv[3]).string();
    const double seconds = std::atof(argv[2]);
    const auto scratch = std::filesystem::temp_directory_path() / ("plc_web_bench_" + std::to_string(getpid()));

    plc_host::SessionConfig config;
    config.module_path = std::filesystem::absolute(argv[1]).string();
    config.retain_dir = scratch.string();
    config.cold = true;
    config.notice = [](const std::string &m) { std::fprintf(stderr, "session: %s\n", m.c_str()); };
    Session session(config);
    const auto lease = session.open_lease("bench");
    for (const plc_host::Variable *v : session.all_variables())
        lease->watch(*v);
    plc_host::web::WebPanelOptions options;
    options.listen.port = 0;
    plc_host::web::WebPanel panel(session, options);
    session.start();
    panel.start();
    std::this_thread::sleep_for(std::chrono::milliseconds(500)); // past the start-up

    constexpr int kRounds = 2;
    Phases none, push16;
    bool clients_ok = true;
    for (int round = 0; round < kRounds; ++round) {
        none.measure(session, seconds / kRounds);
        int clients_stdin = -1;
        const pid_t clients = spawn_push_clients(self.c_str(), panel.port(), 16, &clients_stdin);
        std::this_thread::sleep_for(std::chrono::milliseconds(500)); // all 16 connected
        push16.measure(session, seconds / kRounds);
        close(clients_stdin);
        int status = 0;
        waitpid(clients, &status, 0);
        clients_ok = clients_ok && clients > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    nlohmann::json result;
    result["none"] = none.summary();
    result["push16"] = push16.summary();
    result["push16"]["clients_ok"] = clients_ok;
    result["values1"] = values_latency(panel.port(), 1, seconds / 3);
    result["values16"] = values_latency(panel.port(), 16, seconds / 3);
    result["stats_none"] = stats_latency(panel.port(), seconds / 2);
    {
        SlowClients slow(panel.port(), 100);
        std::this_thread::sleep_for(std::chrono::seconds(2)); // all 100 trickling
        result["stats_slow100"] = stats_latency(panel.port(), seconds / 2);
        result["stats_slow100"]["slow_reconnections"] = slow.reconnections();
    }

    panel.stop();
    session.stop();
    std::filesystem::remove_all(scratch);
    std::ofstream(output) << result.dump(2) << "\n";
    std::printf("%s\n", result.dump().c_str());
    return 0;
}
