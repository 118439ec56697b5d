// SPDX-License-Identifier: Apache-2.0
// retain_fs_cut.cpp - the retain files on real file systems: loop-mounted
// XFS and ext4 (defaults, and noauto_da_alloc), a host saving once a second
// (retain_fs_child), the file system shut down without flushing its log at
// a random moment (`xfs_io -x -c shutdown`, which ext4 accepts too: nothing
// more reaches the disk, as in a power cut), the host killed, the file
// system mounted again. Counts where the next start's state comes from
// (primary / backup / defaults) and how old it is. Then a freeze: the file
// system frozen for 3 s under a module cycling at 1 ms, the longest
// stretch without a cycle measured, and stopPLC called during a second
// freeze (its wait for the final save is bounded at 2 s; the save lands
// after the thaw). Where plc-host is built, it is stopped during a freeze as
// well: it says that it waits for the final save, the save lands after the
// thaw and the exit status is 0.
//
//   retain_fs_cut [--cuts N] [--fs xfs,ext4,ext4-noauto_da_alloc] [--no-freeze]
//                 [--judge-times]
//
// Must run as root with loop devices; exits 77 (skipped) when loop mounts
// are not possible here. Fails on defaults after the first completed save,
// a stopPLC that does not return while the file system is frozen, or a
// final save missing after the thaw. With --judge-times (the long job, on
// a quiet machine) also on a restored state more than 2 s old, a stretch
// of 100 ms or more without a cycle, or a stopPLC longer than 2.5 s; the
// short form in the suite only reports these figures.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "helpers/power_cut_protocol.h"
#include "support/retain_files.h"

namespace {

namespace fs = std::filesystem;
using retain_files::Bytes;
using power_cut::retained_count;

constexpr int kSkipped = 77;
constexpr int64_t kMaxAgeMs = 2000;
constexpr int64_t kMaxCycleGapUs = 100000;

uint64_t wall_ms()
{
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

// Run a program with arguments, quietly; its exit status (-1 when it could
// not run).
int run(std::vector<std::string> args, std::string *output = nullptr)
{
    int out[2];
    if (pipe(out) != 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        dup2(out[1], STDERR_FILENO);
        close(out[0]);
        close(out[1]);
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(out[1]);
    std::string text;
    char chunk[512];
    ssize_t n;
    while ((n = read(out[0], chunk, sizeof chunk)) > 0)
        text.append(chunk, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (output)
        *output = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The generation of a retain file as an independent reader sees it.
std::optional<uint32_t> valid_generation(const fs::path &name)
{
    const Bytes id = {0xC0, 0xFF, 0xEE, 0x01};
    Bytes file = retain_files::read_file(name.c_str());
    if (file.size() != 8 + id.size() + retained_count + 4 || retain_files::reference_crc(file) != 0x2144DF1Cu)
        return std::nullopt;
    if (Bytes(file.begin() + 8, file.begin() + 12) != id)
        return std::nullopt;
    uint8_t values[retained_count];
    std::copy(file.begin() + 12, file.begin() + 12 + retained_count, values);
    uint32_t g = power_cut::generation_of(values);
    uint8_t expected[retained_count];
    power_cut::generation_pattern(g, expected);
    if (!std::equal(values, values + retained_count, expected))
        return std::nullopt;
    return g;
}

struct Child {
    pid_t pid = -1;
    int to = -1, from = -1;
};

Child spawn_child(const fs::path &dir, uint64_t base_ms, int period_ms)
{
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0)
        return {};
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        close(in[0]);
        close(in[1]);
        close(out[0]);
        close(out[1]);
        if (chdir(dir.c_str()) != 0)
            _exit(126);
        std::string base = std::to_string(base_ms), period = std::to_string(period_ms);
        execl(PLC_FS_CHILD_PATH, "retain_fs_child", base.c_str(), period.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    return Child{pid, in[1], out[0]};
}

// One line from the child, waiting at most timeout_ms.
std::optional<std::string> read_line(const Child &child, int timeout_ms)
{
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
        pollfd p{child.from, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, left) <= 0)
            return std::nullopt;
        char c;
        if (read(child.from, &c, 1) != 1)
            return std::nullopt;
        if (c == '\n')
            return line;
        line += c;
    }
}

void end_child(Child &child, int signal_number)
{
    if (child.pid > 0) {
        if (signal_number)
            kill(child.pid, signal_number);
        waitpid(child.pid, nullptr, 0);
    }
    close(child.to);
    close(child.from);
    child = Child{};
}

// A loop device holding a fresh file system, mounted on `mount_point`.
struct LoopFileSystem {
    fs::path image, mount_point;
    std::string device, type, options;

    bool create(const fs::path &work, const std::string &kind, std::string *why)
    {
        type = kind.rfind("ext4", 0) == 0 ? "ext4" : "xfs";
        options = kind == "ext4-noauto_da_alloc" ? "noauto_da_alloc" : "";
        image = work / (kind + ".img");
        mount_point = work / (kind + ".mnt");
        fs::create_directories(mount_point);
        if (run({"truncate", "-s", "320M", image.string()}) != 0) {
            *why = "cannot create the image file";
            return false;
        }
        std::string out;
        if (run(type == "xfs" ? std::vector<std::string>{"mkfs.xfs", "-q", "-f", image.string()}
                              : std::vector<std::string>{"mkfs.ext4", "-q", "-F", image.string()},
                &out) != 0) {
            *why = "mkfs." + type + " failed: " + out;
            return false;
        }
        if (run({"losetup", "-f", "--show", image.string()}, &device) != 0) {
            *why = "no loop device: " + device;
            device.clear();
            return false;
        }
        device.erase(device.find_last_not_of("\n") + 1);
        return mount(why);
    }
    bool mount(std::string *why)
    {
        std::vector<std::string> args = {"mount", "-t", type};
        if (!options.empty()) {
            args.push_back("-o");
            args.push_back(options);
        }
        args.push_back(device);
        args.push_back(mount_point.string());
        std::string out;
        if (run(args, &out) != 0) {
            *why = "mount failed: " + out;
            return false;
        }
        return true;
    }
    bool umount() { return run({"umount", mount_point.string()}) == 0; }
    bool shut_down() { return run({"xfs_io", "-x", "-c", "shutdown", mount_point.string()}) == 0; }
    void destroy()
    {
        run({"umount", mount_point.string()});
        if (!device.empty())
            run({"losetup", "-d", device});
        std::error_code error;
        fs::remove(image, error);
        fs::remove(mount_point, error);
    }
};

struct CutFigures {
    int primary = 0, backup = 0, defaults = 0, failures = 0, too_old = 0;
    std::vector<int64_t> ages_ms;
};

// Cuts on one file system; false when it cannot be set up (skipped).
bool cut_run(const fs::path &work, const std::string &kind, int cuts, std::mt19937 &random, CutFigures &figures,
             std::string *why)
{
    LoopFileSystem lfs;
    if (!lfs.create(work, kind, why)) {
        lfs.destroy();
        return false;
    }
    const uint64_t base_ms = wall_ms();
    std::uniform_int_distribution<int> run_ms(1200, 3500);
    bool completed_before = false;
    uint64_t cut_at = 0;
    for (int round = 0; round <= cuts; ++round) {
        // What the start will find, as an independent reader sees it.
        std::optional<uint32_t> primary = valid_generation(lfs.mount_point / "retain_buffer_file");
        std::optional<uint32_t> backup = valid_generation(lfs.mount_point / "retain_buffer_file.bak");
        Child child = spawn_child(lfs.mount_point, base_ms, 10);
        std::optional<std::string> line = read_line(child, 30000);
        if (!line || line->rfind("R ", 0) != 0) {
            std::printf("  %s: the host did not start\n", kind.c_str());
            end_child(child, SIGKILL);
            ++figures.failures;
            break;
        }
        const bool restored = *line == "R 1";
        if (round > 0) {
            if (!restored || !(primary || backup)) {
                ++figures.defaults;
                if (completed_before)
                    ++figures.failures;
            } else {
                ++(primary ? figures.primary : figures.backup);
                int64_t age = static_cast<int64_t>(cut_at - base_ms) - static_cast<int64_t>(primary ? *primary : *backup);
                figures.ages_ms.push_back(age);
                if (age > kMaxAgeMs)
                    ++figures.too_old;
            }
        }
        if (round == cuts) {
            end_child(child, SIGKILL);
            break;
        }
        // The first cycle after a start saves, so a completed save exists
        // long before the cut.
        std::this_thread::sleep_for(std::chrono::milliseconds(run_ms(random)));
        completed_before = true;
        cut_at = wall_ms();
        bool shut = lfs.shut_down();
        end_child(child, SIGKILL);
        if (!shut) {
            *why = "xfs_io shutdown refused on " + kind;
            lfs.destroy();
            return false;
        }
        if (!lfs.umount() || !lfs.mount(why)) {
            ++figures.failures;
            break;
        }
    }
    lfs.destroy();
    return true;
}

struct FreezeFigures {
    int64_t gap_frozen_us = -1, gap_calm_us = -1, stop_ms = -1;
    bool final_save_landed = false;
};

bool freeze_run(const fs::path &work, FreezeFigures &figures, std::string *why)
{
    LoopFileSystem lfs;
    if (!lfs.create(work, "ext4", why)) {
        lfs.destroy();
        return false;
    }
    const uint64_t base_ms = wall_ms();
    Child child = spawn_child(lfs.mount_point, base_ms, 1);
    auto ask = [&](const char *command, int timeout_ms = 60000) -> std::optional<std::string> {
        if (write(child.to, command, std::strlen(command)) < 0)
            return std::nullopt;
        return read_line(child, timeout_ms);
    };
    bool ok = read_line(child, 30000).has_value();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    std::optional<std::string> calm = ask("gap\n");
    run({"fsfreeze", "-f", lfs.mount_point.string()});
    std::this_thread::sleep_for(std::chrono::seconds(3));
    run({"fsfreeze", "-u", lfs.mount_point.string()});
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::optional<std::string> frozen = ask("gap\n");
    // stopPLC during a second 3 s freeze.
    run({"fsfreeze", "-f", lfs.mount_point.string()});
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // A stopPLC that waits for the disk answers only after the thaw; the
    // 20 s guard then ends the freeze.
    std::optional<std::string> stopped = ask("stop\n", 20000);
    std::this_thread::sleep_for(std::chrono::milliseconds(2800));
    run({"fsfreeze", "-u", lfs.mount_point.string()});
    std::optional<std::string> final_line = read_line(child, 60000);
    end_child(child, 0);
    if (ok && calm)
        figures.gap_calm_us = std::strtoll(calm->c_str() + 2, nullptr, 10);
    if (ok && frozen)
        figures.gap_frozen_us = std::strtoll(frozen->c_str() + 2, nullptr, 10);
    if (ok && stopped)
        figures.stop_ms = std::strtoll(stopped->c_str() + 2, nullptr, 10);
    if (ok && stopped && final_line) {
        unsigned long long final_g = 0, restored_g = 0;
        std::sscanf(final_line->c_str(), "F %llu %llu", &final_g, &restored_g);
        std::optional<uint32_t> on_disk = valid_generation(lfs.mount_point / "retain_buffer_file");
        // The final cycle saves the last generation forced, or the one
        // forced a moment later when the stop came between the two.
        figures.final_save_landed = on_disk && restored_g == *on_disk && *on_disk + 20 >= final_g;
    }
    lfs.destroy();
    return true;
}

#ifdef PLC_HOST_PATH
std::string file_text(const fs::path &path)
{
    std::string text;
    if (std::FILE *file = std::fopen(path.c_str(), "rb")) {
        char chunk[512];
        size_t n;
        while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0)
            text.append(chunk, n);
        std::fclose(file);
    }
    return text;
}

// Sleep-polls a condition, generously bounded (real storage, busy machine).
bool within_guard(const std::function<bool()> &condition, int seconds)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// plc-host stopped (SIGTERM) on a frozen file system; false when the file
// system cannot be set up (why), else *failure says what went wrong (empty:
// the documented outcome).
bool host_freeze_run(const fs::path &work, std::string *failure, std::string *why)
{
    LoopFileSystem lfs;
    if (!lfs.create(work, "ext4", why)) {
        lfs.destroy();
        return false;
    }
    const fs::path dir = lfs.mount_point / "retain", err = work / "host.err";
    pid_t pid = fork();
    if (pid == 0) {
        int null_fd = open("/dev/null", O_RDWR);
        int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(null_fd, 0);
        dup2(null_fd, 1);
        dup2(err_fd, 2);
        std::string dir_arg = "--dir=" + dir.string();
        execl(PLC_HOST_PATH, PLC_HOST_PATH, dir_arg.c_str(), "--final-save-timeout=60s", static_cast<char *>(nullptr));
        _exit(127);
    }
    auto says = [&](const char *text) { return file_text(err).find(text) != std::string::npos; };
    int status = -1;
    auto ended = [&] { return waitpid(pid, &status, WNOHANG) == pid; };
    if (!within_guard([&] { return fs::exists(dir / "retain_buffer_file"); }, 30))
        *failure = "no first save";
    run({"fsfreeze", "-f", lfs.mount_point.string()});
    kill(pid, SIGTERM);
    if (failure->empty() && !within_guard([&] { return says("waiting for the final retain save"); }, 30))
        *failure = "no note of the wait: " + file_text(err);
    run({"fsfreeze", "-u", lfs.mount_point.string()});
    if (!within_guard(ended, 60)) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        if (failure->empty())
            *failure = "did not end after the thaw";
    }
    if (failure->empty() && !(WIFEXITED(status) && WEXITSTATUS(status) == 0))
        *failure = "exit status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)) +
                   ": " + file_text(err);
    if (failure->empty() && (fs::exists(dir / "retain_buffer_file.tmp") || !fs::exists(dir / "retain_buffer_file")))
        *failure = "the final save did not land";
    lfs.destroy();
    return true;
}
#endif

void print_ages(const std::vector<int64_t> &ages)
{
    if (ages.empty())
        return;
    std::vector<int64_t> sorted = ages;
    std::sort(sorted.begin(), sorted.end());
    std::printf(", age of the restored state ms: median %lld, max %lld", static_cast<long long>(sorted[sorted.size() / 2]),
                static_cast<long long>(sorted.back()));
}

} // namespace

int main(int argc, char **argv)
{
    int cuts = 10;
    bool freeze = true, judge_times = false;
    std::string kinds = "xfs,ext4,ext4-noauto_da_alloc";
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--cuts" && i + 1 < argc)
            cuts = std::atoi(argv[++i]);
        else if (a == "--fs" && i + 1 < argc)
            kinds = argv[++i];
        else if (a == "--no-freeze")
            freeze = false;
        else if (a == "--judge-times")
            judge_times = true;
        else {
            std::fprintf(stderr, "usage: retain_fs_cut [--cuts N] [--fs xfs,ext4,ext4-noauto_da_alloc] [--no-freeze]\n");
            return 2;
        }
    }
    if (geteuid() != 0) {
        std::printf("SKIPPED: loop mounts need root\n");
        return kSkipped;
    }
    fs::path work = fs::temp_directory_path() / ("plc_retain_fs_" + std::to_string(getpid()));
    fs::create_directories(work);
    std::mt19937 random(static_cast<uint32_t>(wall_ms()));
    int failures = 0, runs = 0;
    std::string why;
    size_t at = 0;
    while (at <= kinds.size()) {
        size_t comma = kinds.find(',', at);
        std::string kind = kinds.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        at = comma == std::string::npos ? kinds.size() + 1 : comma + 1;
        CutFigures figures;
        if (!cut_run(work, kind, cuts, random, figures, &why)) {
            std::printf("SKIPPED: %s: %s\n", kind.c_str(), why.c_str());
            continue;
        }
        ++runs;
        std::printf("fs cut %s: %d cuts: restored from primary %d, backup %d, defaults %d", kind.c_str(), cuts,
                    figures.primary, figures.backup, figures.defaults);
        print_ages(figures.ages_ms);
        if (figures.too_old)
            std::printf(", %d older than 2 s", figures.too_old);
        int failed = figures.failures + (judge_times ? figures.too_old : 0);
        std::printf("%s\n", failed ? "  FAILED" : "");
        failures += failed;
    }
    if (freeze) {
        FreezeFigures figures;
        if (!freeze_run(work, figures, &why)) {
            std::printf("SKIPPED: freeze: %s\n", why.c_str());
        } else {
            ++runs;
            bool timely = figures.gap_frozen_us < kMaxCycleGapUs && figures.stop_ms <= 2500;
            bool good = figures.stop_ms >= 0 && figures.final_save_landed && (timely || !judge_times);
            std::string stop = figures.stop_ms >= 0 ? std::to_string(figures.stop_ms) + " ms (bound 2 s)"
                                                    : std::string("did not return while frozen");
            std::printf("fs freeze 3 s at 1 ms: longest stretch without a cycle %.1f ms (%.1f ms unfrozen); stopPLC "
                        "during a freeze: %s; final save after the thaw: %s%s\n",
                        figures.gap_frozen_us / 1000.0, figures.gap_calm_us / 1000.0, stop.c_str(),
                        figures.final_save_landed ? "yes" : "no", good ? "" : "  FAILED");
            failures += good ? 0 : 1;
        }
    }
#ifdef PLC_HOST_PATH
    if (freeze) {
        std::string failure;
        if (!host_freeze_run(work, &failure, &why)) {
            std::printf("SKIPPED: host freeze: %s\n", why.c_str());
        } else {
            ++runs;
            std::printf("plc-host stopped during a freeze: %s\n",
                        failure.empty() ? "waited, final save landed after the thaw, exit 0" : failure.c_str());
            failures += failure.empty() ? 0 : 1;
        }
    }
#endif
    std::error_code error;
    fs::remove_all(work, error);
    if (runs == 0)
        return kSkipped;
    return failures ? 1 : 0;
}
