// SPDX-License-Identifier: Apache-2.0
// realtime.cpp - the real-time settings on Linux: SCHED_FIFO and processor
// affinity for the thread that calls startPLC (inherited by the cycle
// thread it creates), mlockall, and the explanations of a refusal.
#include "host/os/realtime.h"

#include <dirent.h>
#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

namespace plc_host {

namespace {

constexpr int kCapIpcLock = 14;  // linux/capability.h
constexpr int kCapSysNice = 23;

bool has_capability(int bit)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("CapEff:", 0) == 0)
            return (std::stoull(line.substr(7), nullptr, 16) >> bit) & 1;
    }
    return false;
}

// The soft limit as the refusal names it.
std::string limit_text(int resource, bool bytes)
{
    rlimit limit{};
    getrlimit(resource, &limit);
    if (limit.rlim_cur == RLIM_INFINITY)
        return "unlimited";
    if (bytes)
        return std::to_string(limit.rlim_cur / 1024) + " KiB";
    return std::to_string(limit.rlim_cur);
}

std::vector<int> list_tasks()
{
    std::vector<int> tasks;
    if (DIR *dir = opendir("/proc/self/task")) {
        while (dirent *entry = readdir(dir)) {
            if (entry->d_name[0] != '.')
                tasks.push_back(std::atoi(entry->d_name));
        }
        closedir(dir);
    }
    std::sort(tasks.begin(), tasks.end());
    return tasks;
}

cpu_set_t cpu_set_of(const std::vector<int> &cpus)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu : cpus)
        CPU_SET(cpu, &set);
    return set;
}

std::vector<int> cpus_of(const cpu_set_t &set)
{
    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &set))
            cpus.push_back(cpu);
    }
    return cpus;
}

// Thread ids are handed out in increasing order, going round at pid_max:
// the oldest of a few new ones follows the widest gap between them.
std::vector<int> in_creation_order(std::vector<int> threads)
{
    if (threads.size() < 2)
        return threads;
    long pid_max = 4194304;
    std::ifstream("/proc/sys/kernel/pid_max") >> pid_max;
    std::sort(threads.begin(), threads.end());
    std::size_t oldest = 0;
    long widest = threads.front() + pid_max - threads.back();
    for (std::size_t i = 1; i < threads.size(); ++i) {
        if (threads[i] - threads[i - 1] > widest) {
            widest = threads[i] - threads[i - 1];
            oldest = i;
        }
    }
    std::rotate(threads.begin(), threads.begin() + static_cast<long>(oldest), threads.end());
    return threads;
}

int set_fifo(int priority)
{
    sched_param param{};
    param.sched_priority = priority;
    return pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
}

} // namespace

// The scheduling of the calling thread, to put it back after the start.
struct RealtimeSettings::ThreadScheduling {
    int policy = SCHED_OTHER;
    sched_param param{};
    cpu_set_t cpus{};

    static ThreadScheduling current()
    {
        ThreadScheduling s;
        pthread_getschedparam(pthread_self(), &s.policy, &s.param);
        pthread_getaffinity_np(pthread_self(), sizeof s.cpus, &s.cpus);
        return s;
    }
    void restore() const
    {
        pthread_setschedparam(pthread_self(), policy, &param);
        pthread_setaffinity_np(pthread_self(), sizeof cpus, &cpus);
    }
    // The same scheduling for another thread of the process (lowering needs
    // no right).
    void apply_to(int thread) const
    {
        sched_setscheduler(thread, policy, &param);
        sched_setaffinity(thread, sizeof cpus, &cpus);
    }
};

std::optional<std::string> RealtimeSettings::prepare()
{
    if (options_.priority && !check_priority())
        options_.priority.reset();
    if (!refusal_ && !options_.cpus.empty() && !check_cpus())
        options_.cpus.clear();
    if (!refusal_ && options_.lock_memory && !check_memory_lock())
        options_.lock_memory = false;
    return refusal_;
}

// Tries the priority on the calling thread and puts the thread back.
bool RealtimeSettings::check_priority()
{
    const int priority = *options_.priority;
    const ThreadScheduling saved = ThreadScheduling::current();
    const int error = set_fifo(priority);
    saved.restore();
    if (error == 0)
        return true;
    const std::string wanted = "--rt-priority " + std::to_string(priority);
    const std::string rtprio = limit_text(RLIMIT_RTPRIO, false);
    const bool nice = has_capability(kCapSysNice);
    rlimit limit{};
    getrlimit(RLIMIT_RTPRIO, &limit);
    const bool limit_allows = limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= rlim_t(priority);
    if (error == EPERM && !nice && !limit_allows) {
        refuse(wanted + " refused: SCHED_FIFO at " + std::to_string(priority) +
               " is not permitted: RLIMIT_RTPRIO is " + rtprio + " and the process lacks CAP_SYS_NICE.\n"
               "Raise the limit to " + std::to_string(priority) + " or more: `ulimit -r " +
               std::to_string(priority) + "` in the shell that starts plc-host (as root), LimitRTPRIO=" +
               std::to_string(priority) + " in a systemd unit, or an `rtprio` line in "
               "/etc/security/limits.conf; or grant CAP_SYS_NICE.");
    } else if (error == EPERM) {
        refuse(wanted + " refused by the kernel although " +
               (nice ? std::string("the process holds CAP_SYS_NICE") : "RLIMIT_RTPRIO is " + rtprio) +
               ": the control group grants no real-time run time (cpu.rt_runtime_us) or a security "
               "policy forbids SCHED_FIFO.");
    } else {
        refuse(wanted + " refused: " + std::strerror(error) + ".");
    }
    return false;
}

bool RealtimeSettings::check_cpus()
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    sched_getaffinity(0, sizeof allowed, &allowed);
    std::vector<int> outside;
    for (int cpu : options_.cpus) {
        if (!CPU_ISSET(cpu, &allowed))
            outside.push_back(cpu);
    }
    if (outside.empty())
        return true;
    refuse("--cpu " + format_cpu_list(options_.cpus) + " refused: processor " + format_cpu_list(outside) +
           " is not among the processors this process may use (" + format_cpu_list(cpus_of(allowed)) +
           ").\nStart plc-host with those processors allowed (taskset, the cpuset of its control group, "
           "CPUAffinity= in a systemd unit), or name processors from that list.");
    return false;
}

// Locking is the check: the memory stays locked from here on. Each malloc
// arena of the C library reserves 64 MiB, and a locked reservation counts
// in full: one arena serves every thread of a locked host.
bool RealtimeSettings::check_memory_lock()
{
#if defined(__GLIBC__)
    mallopt(M_ARENA_MAX, 1);
#endif
    if (mlockall(MCL_CURRENT | MCL_FUTURE) == 0) {
        memory_locked_ = true;
        return true;
    }
    const int error = errno;
    const std::string how = "Raise it: `ulimit -l unlimited` in the shell that starts plc-host (as root), "
                            "LimitMEMLOCK=infinity in a systemd unit, or a `memlock` line in "
                            "/etc/security/limits.conf; or grant CAP_IPC_LOCK.";
    if (has_capability(kCapIpcLock)) {
        refuse(std::string("--lock-memory refused: mlockall failed: ") + std::strerror(error) + ".");
    } else {
        refuse(std::string("--lock-memory refused: mlockall failed (") + std::strerror(error) +
               "): RLIMIT_MEMLOCK is " + limit_text(RLIMIT_MEMLOCK, true) +
               ", less than the host's memory, and the process lacks CAP_IPC_LOCK.\n" + how);
    }
    return false;
}

// The calling thread under the wanted policy and processors, for the start.
std::optional<std::string> RealtimeSettings::raise_starting_thread(const ThreadScheduling &saved) const
{
    if (options_.priority && set_fifo(*options_.priority) != 0)
        return "--rt-priority: the scheduling checked before the start is refused now";
    if (!options_.cpus.empty()) {
        const cpu_set_t set = cpu_set_of(options_.cpus);
        if (pthread_setaffinity_np(pthread_self(), sizeof set, &set) != 0) {
            saved.restore();
            return "--cpu: the processors checked before the start are refused now";
        }
    }
    return std::nullopt;
}

// The first thread the start created is the cycle thread: the module
// creates it before any other (the retain saver). The others go back to the
// starting thread's scheduling and processors, so that only the cycle
// thread runs real-time; then every thread of the process is checked.
void RealtimeSettings::settle_started_threads(const std::vector<int> &before, const ThreadScheduling &saved)
{
    const std::vector<int> after = list_tasks();
    std::vector<int> created;
    std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(created));
    created = in_creation_order(created);
    if (!created.empty())
        cycle_thread_ = created.front();
    for (std::size_t i = 1; i < created.size(); ++i)
        saved.apply_to(created[i]);
    for (int task : after) {
        const int policy = sched_getscheduler(task);
        if (policy < 0)
            continue; // ended meanwhile
        const bool raised = policy == SCHED_FIFO || policy == SCHED_RR;
        if (task == cycle_thread_ && options_.priority && policy != SCHED_FIFO && warn_)
            warn_("warning: --rt-priority: the cycle thread does not run SCHED_FIFO");
        if (task != cycle_thread_ && raised && warn_)
            warn_("warning: host thread " + std::to_string(task) + " runs real-time; only the cycle thread should");
    }
    if (!cycle_thread_ && warn_)
        warn_("warning: the start created no thread; no cycle thread to check");
}

int RealtimeSettings::wrap_start(const std::function<int()> &start)
{
    if (!options_.priority && options_.cpus.empty())
        return start();
    const std::vector<int> before = list_tasks();
    const ThreadScheduling saved = ThreadScheduling::current();
    start_refusal_ = raise_starting_thread(saved);
    if (start_refusal_)
        return kStartRefused;
    int result;
    try {
        result = start();
    } catch (...) {
        saved.restore();
        throw;
    }
    saved.restore();
    if (result == 0)
        settle_started_threads(before, saved);
    return result;
}

std::string RealtimeSettings::description() const
{
    std::string text;
    const auto add = [&](const std::string &part) { text += (text.empty() ? "" : ", ") + part; };
    if (options_.priority)
        add("SCHED_FIFO " + std::to_string(*options_.priority));
    if (!options_.cpus.empty())
        add("cpus " + format_cpu_list(options_.cpus));
    if (memory_locked_)
        add("memory locked");
    return text;
}

} // namespace plc_host
