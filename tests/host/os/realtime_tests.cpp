// SPDX-License-Identifier: Apache-2.0
// realtime_tests.cpp - the real-time settings of plc-host in-process: the
// processor list, the refusals (in a child process whose rights are
// lowered: no capabilities, RLIMIT_RTPRIO and RLIMIT_MEMLOCK 0), and that
// only the first thread the start creates runs under SCHED_FIFO. The start
// here is a stand-in that creates two threads with default attributes, as
// startPLC creates the cycle thread and then the retain saver.
#include "host/os/realtime.h"
#include "host/session/session.h"

#include <gtest/gtest.h>

#include <linux/capability.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

namespace plc_host {
namespace {

TEST(CpuList, ReadsSinglesRangesAndLists)
{
    EXPECT_EQ(parse_cpu_list("2"), (std::vector<int>{2}));
    EXPECT_EQ(parse_cpu_list("0-3"), (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(parse_cpu_list("5,1,3-4,1"), (std::vector<int>{1, 3, 4, 5}));
    EXPECT_EQ(format_cpu_list({0, 1, 2, 5, 7, 8}), "0-2,5,7-8");
    for (const char *bad : {"", ",", "1,", "a", "-1", "3-1", "1-", "99999", "1 2", "0x1"})
        EXPECT_THROW(parse_cpu_list(bad), std::invalid_argument) << bad;
}

// In a child: every capability dropped, both limits 0 (lowering needs no
// right), then the settings prepared; the outcome goes to stderr for the
// death-test matcher and the exit status says refused (5) or went on (0).
[[noreturn]] void prepare_without_rights(RealtimeOptions options)
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct none[2]{};
    if (syscall(SYS_capset, &header, none) != 0)
        _exit(10);
    const rlimit zero{0, 0};
    if (setrlimit(RLIMIT_RTPRIO, &zero) != 0 || setrlimit(RLIMIT_MEMLOCK, &zero) != 0)
        _exit(11);
    RealtimeSettings settings(options, [](const std::string &m) { std::fprintf(stderr, "%s\n", m.c_str()); });
    if (const std::optional<std::string> refusal = settings.prepare()) {
        std::fprintf(stderr, "%s\n", refusal->c_str());
        _exit(1);
    }
    std::fprintf(stderr, "in effect: '%s'\n", settings.description().c_str());
    _exit(0);
}

class RealtimeRefusal : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(RealtimeRefusal, PriorityNamesTheLimitAndHowToRaiseIt)
{
    RealtimeOptions options;
    options.priority = 80;
    EXPECT_EXIT(prepare_without_rights(options), ::testing::ExitedWithCode(1),
                "--rt-priority 80 refused.*RLIMIT_RTPRIO is 0.*lacks CAP_SYS_NICE.*"
                "ulimit -r 80.*LimitRTPRIO=80.*limits.conf.*rt-best-effort");
}

TEST_F(RealtimeRefusal, MemoryLockNamesTheLimitAndHowToRaiseIt)
{
    RealtimeOptions options;
    options.lock_memory = true;
    EXPECT_EXIT(prepare_without_rights(options), ::testing::ExitedWithCode(1),
                "--lock-memory refused.*RLIMIT_MEMLOCK is 0 KiB.*lacks CAP_IPC_LOCK.*"
                "ulimit -l unlimited.*LimitMEMLOCK=infinity");
}

TEST_F(RealtimeRefusal, ProcessorOutsideTheAllowedSet)
{
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    int outside = 0;
    while (CPU_ISSET(outside, &allowed))
        ++outside;
    RealtimeOptions options;
    options.cpus = {outside};
    EXPECT_EXIT(prepare_without_rights(options), ::testing::ExitedWithCode(1),
                "--cpu " + std::to_string(outside) + " refused: processor " + std::to_string(outside) +
                    " is not among the processors this process may use");
}

TEST_F(RealtimeRefusal, BestEffortWarnsAndGoesOnWithWhatIsAllowed)
{
    RealtimeOptions options;
    options.priority = 50;
    options.lock_memory = true;
    options.cpus = {0};
    options.best_effort = true;
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    if (!CPU_ISSET(0, &allowed))
        GTEST_SKIP() << "processor 0 is not ours";
    EXPECT_EXIT(prepare_without_rights(options), ::testing::ExitedWithCode(0),
                "warning: --rt-priority 50 refused.*going on without it.*"
                "warning: --lock-memory refused.*in effect: 'cpus 0'");
}

// A stand-in for startPLC: a first thread (the cycle thread) and then a
// second (as the retain saver), both with default attributes; each reports
// its thread id and waits until released.
struct StandInStart {
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;
    std::vector<pid_t> tids;
    std::vector<std::thread> threads;

    int operator()()
    {
        for (int i = 0; i < 2; ++i) {
            threads.emplace_back([this] {
                std::unique_lock lock(mutex);
                tids.push_back(static_cast<pid_t>(syscall(SYS_gettid)));
                changed.notify_all();
                changed.wait(lock, [this] { return released; });
            });
            std::unique_lock lock(mutex);
            changed.wait_for(lock, std::chrono::seconds(30), [&] { return tids.size() == std::size_t(i + 1); });
        }
        return 0;
    }
    ~StandInStart()
    {
        {
            std::lock_guard lock(mutex);
            released = true;
        }
        changed.notify_all();
        for (auto &thread : threads)
            thread.join();
    }
};

struct ThreadState {
    int policy = -1, priority = -1;
    cpu_set_t cpus{};
};
ThreadState state_of(pid_t tid)
{
    ThreadState state;
    sched_param param{};
    state.policy = sched_getscheduler(tid);
    if (sched_getparam(tid, &param) == 0)
        state.priority = param.sched_priority;
    sched_getaffinity(tid, sizeof state.cpus, &state.cpus);
    return state;
}

TEST(RealtimeStart, OnlyTheFirstThreadTheStartCreatesRunsUnderFifo)
{
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    int last_cpu = CPU_SETSIZE - 1;
    while (last_cpu > 0 && !CPU_ISSET(last_cpu, &allowed))
        --last_cpu;
    RealtimeOptions options;
    options.priority = 10;
    options.cpus = {last_cpu};
    std::vector<std::string> warnings;
    RealtimeSettings settings(options, [&](const std::string &m) { warnings.push_back(m); });
    if (const std::optional<std::string> refusal = settings.prepare())
        GTEST_SKIP() << "no right to SCHED_FIFO here: " << *refusal;
    StandInStart start;
    ASSERT_EQ(settings.wrap_start([&] { return start(); }), 0);
    ASSERT_EQ(start.tids.size(), 2u);

    EXPECT_EQ(settings.cycle_thread(), start.tids[0]);
    const ThreadState cycle = state_of(start.tids[0]);
    EXPECT_EQ(cycle.policy, SCHED_FIFO);
    EXPECT_EQ(cycle.priority, 10);
    EXPECT_EQ(CPU_COUNT(&cycle.cpus), 1);
    EXPECT_TRUE(CPU_ISSET(last_cpu, &cycle.cpus));
    // The second thread and the starting thread are back to what they were.
    const ThreadState saver = state_of(start.tids[1]);
    EXPECT_EQ(saver.policy, SCHED_OTHER);
    EXPECT_TRUE(CPU_EQUAL(&saver.cpus, &allowed));
    const ThreadState starter = state_of(static_cast<pid_t>(syscall(SYS_gettid)));
    EXPECT_EQ(starter.policy, SCHED_OTHER);
    EXPECT_TRUE(CPU_EQUAL(&starter.cpus, &allowed));
    EXPECT_TRUE(warnings.empty()) << warnings.front();
    EXPECT_EQ(settings.description(), "SCHED_FIFO 10, cpus " + std::to_string(last_cpu));
}

} // namespace
} // namespace plc_host
