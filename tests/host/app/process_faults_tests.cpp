// SPDX-License-Identifier: Apache-2.0
// process_faults_tests.cpp - plc-host against faults of its process and
// surroundings, one child process per row: a closed standard stream, a
// second host on the same directory, SIGHUP, a reader that closes its
// pipe, a read-only directory, storage that does not answer at exit
// (tests/helpers/frozen_storage_preload.cpp), the retain directory removed
// or renamed while running. Each row ends with its documented exit status
// and message, and the retain files it leaves are checked.
#include "host/session/retain_probe.h"
#include "support/retain_files.h"

#include "support/frozen_storage.h"
#include "support/host_process.h"
#include "support/scratch_directory.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Generous guards for a busy 2-core machine; no row relies on a time.
constexpr auto kGuard = 60s;

std::string file_text(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Sleep-polls the condition; gives up past the guard or, when `gone` says
// so, once the host it waits on has ended.
bool eventually(const std::function<bool()> &condition, const std::function<bool()> &gone = nullptr)
{
    const auto deadline = Clock::now() + kGuard;
    while (!condition()) {
        if (Clock::now() > deadline || (gone && gone()))
            return condition();
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Intact, for the identifier it carries (the host's derived one).
bool valid_retain_file(const fs::path &path)
{
    return plc_host::retain_file_valid(path.string(), retain_files::stored_identifier(path.string().c_str()));
}

using Stdout = HostProcess::Stdout;

// plc-host as a child (the tests' launcher): stdin a pipe kept open,
// stdout in a file of the scratch directory unless asked otherwise; with
// `frozen`, over the storage that can be made not to answer.
class Host : public HostProcess {
public:
    Host(const fs::path &scratch, const std::vector<std::string> &args, Stdout out = Stdout::File,
         bool frozen = false)
        : HostProcess(args, launch(scratch, out, frozen))
    {
    }
    // The piped stdout's first line; false at its end or past the guard.
    bool read_first_line() { return next_line(Clock::now() + kGuard).has_value(); }

private:
    static Launch launch(const fs::path &scratch, Stdout out, bool frozen)
    {
        static std::vector<std::string> environment = frozen_storage::environment(PLC_FROZEN_STORAGE_PATH);
        static std::vector<char *> pointers = frozen_storage::pointers(environment);
        static int count = 0;
        Launch l;
        l.out = out;
        if (out == Stdout::File)
            l.out_file = scratch / ("host" + std::to_string(++count) + ".out");
        l.environment = frozen ? pointers.data() : nullptr;
        return l;
    }
};

// One row: what is done to the host, and what it must end with.
struct Context {
    fs::path scratch, dir;
    std::string dir_arg() const { return "--dir=" + dir.string(); }
    bool first_save_landed(const Host &host) const
    {
        return eventually([&] { return valid_retain_file(dir / "retain_buffer_file"); },
                          [&] { return host.ended(); });
    }
    // A save held at its sync by the frozen storage.
    bool freeze_and_hold_a_save(const Host &host) const
    {
        std::ofstream(dir / frozen_storage::kFreezeFile).put('1');
        return eventually([&] { return fs::exists(dir / "retain_buffer_file.tmp"); }, [&] { return host.ended(); });
    }
    void thaw() const { fs::remove(dir / frozen_storage::kFreezeFile); }
};

struct Row {
    const char *name;
    const char *outcome; // as README documents it
    std::function<void(Context &)> run;
};

void frozen_exit(Context &c, const std::vector<std::string> &extra, int signals, bool thaw, int status,
                 const char *message)
{
    std::vector<std::string> args{c.dir_arg()};
    args.insert(args.end(), extra.begin(), extra.end());
    Host host(c.scratch, args, Stdout::File, true);
    ASSERT_TRUE(c.first_save_landed(host)) << host.err();
    ASSERT_TRUE(c.freeze_and_hold_a_save(host)) << host.err();
    host.signal(SIGTERM);
    ASSERT_TRUE(host.err_says("waiting for the final retain save")) << host.err();
    for (int extra_signal = 1; extra_signal < signals; ++extra_signal) {
        host.signal(SIGTERM);
        if (extra_signal == 1) {
            ASSERT_TRUE(host.err_says("SIGTERM ignored")) << host.err();
        }
    }
    if (thaw)
        c.thaw();
    EXPECT_EQ(host.wait(), status) << host.err();
    EXPECT_NE(host.err().find(message), std::string::npos) << host.err();
    c.thaw();
}

const Row rows[] = {
    {"StdoutClosed", "exit 0; the JSON lines land nowhere, the retain files stay valid",
     [](Context &c) {
         Host host(c.scratch, {c.dir_arg(), "--for=1500ms", "--jsonl", "--watch=28"}, Stdout::Closed);
         EXPECT_EQ(host.wait(), 0) << host.err();
         for (const auto &entry : fs::directory_iterator(c.dir))
             EXPECT_EQ(file_text(entry.path()).find("host_time"), std::string::npos) << entry.path();
         EXPECT_TRUE(valid_retain_file(c.dir / "retain_buffer_file"));
         EXPECT_TRUE(valid_retain_file(c.dir / "retain_buffer_file.bak"));
     }},
    {"SecondHostOnTheDirectory", "exit 2: in use by another plc-host (pid N); the first runs on",
     [](Context &c) {
         Host first(c.scratch, {c.dir_arg()});
         ASSERT_TRUE(c.first_save_landed(first)) << first.err();
         Host second(c.scratch, {c.dir_arg(), "--for=1s"});
         EXPECT_EQ(second.wait(), 2);
         EXPECT_NE(second.err().find("retain directory " + c.dir.string() + " is in use by another plc-host (pid " +
                                     std::to_string(first.pid()) + ")"),
                   std::string::npos)
             << second.err();
         first.signal(SIGTERM);
         EXPECT_EQ(first.wait(), 0) << first.err();
         EXPECT_TRUE(valid_retain_file(c.dir / "retain_buffer_file"));
     }},
    {"Sighup", "an ordered stop with the final save, exit 0",
     [](Context &c) {
         Host host(c.scratch, {c.dir_arg()});
         ASSERT_TRUE(c.first_save_landed(host)) << host.err();
         host.signal(SIGHUP);
         EXPECT_EQ(host.wait(), 0) << host.err();
         EXPECT_NE(host.out().find("stopping (SIGHUP)"), std::string::npos) << host.out();
         EXPECT_TRUE(valid_retain_file(c.dir / "retain_buffer_file"));
     }},
    {"ReaderClosesThePipe", "an ordered stop (broken pipe), exit 0",
     [](Context &c) {
         Host host(c.scratch, {c.dir_arg(), "--jsonl", "--watch=28"}, Stdout::Pipe);
         ASSERT_TRUE(host.read_first_line());
         host.close_stdout();
         EXPECT_EQ(host.wait(), 0) << host.err();
         EXPECT_NE(host.err().find("broken pipe"), std::string::npos) << host.err();
         EXPECT_TRUE(valid_retain_file(c.dir / "retain_buffer_file"));
     }},
    {"ReadOnlyDirectory", "exit 2 before start: not writable",
     [](Context &c) {
         if (geteuid() == 0)
             GTEST_SKIP() << "root writes into a read-only directory";
         fs::create_directory(c.dir);
         fs::permissions(c.dir, fs::perms::owner_read | fs::perms::owner_exec);
         Host host(c.scratch, {c.dir_arg(), "--for=1s"});
         EXPECT_EQ(host.wait(), 2);
         EXPECT_NE(host.err().find("retain directory " + c.dir.string() + " is not writable"), std::string::npos)
             << host.err();
         fs::permissions(c.dir, fs::perms::owner_all);
     }},
    {"FrozenStorageAtExit", "the wait ends at --final-save-timeout: exit 4, said so",
     [](Context &c) { frozen_exit(c, {"--final-save-timeout=1s"}, 1, false, 4, "has not landed after 1.0 s"); }},
    {"FrozenStorageThawedDuringTheWait", "the final save lands: exit 0",
     [](Context &c) {
         frozen_exit(c, {}, 1, true, 0, "waiting for the final retain save");
         EXPECT_TRUE(valid_retain_file(c.dir / "retain_buffer_file"));
         EXPECT_FALSE(fs::exists(c.dir / "retain_buffer_file.tmp"));
     }},
    {"SecondStopSignalDuringTheWait", "one signal ignored with a note, the next exits 4 at once",
     [](Context &c) { frozen_exit(c, {}, 3, false, 4, "given up by a second stop signal"); }},
    {"DirectoryRemovedAndRecreated", "said once on stderr; saves resume in the new directory",
     [](Context &c) {
         Host host(c.scratch, {c.dir_arg()});
         ASSERT_TRUE(c.first_save_landed(host)) << host.err();
         fs::remove_all(c.dir);
         ASSERT_TRUE(host.err_says("RETAIN directory no longer reachable: " + c.dir.string())) << host.err();
         fs::create_directory(c.dir);
         EXPECT_TRUE(c.first_save_landed(host));
         host.signal(SIGTERM);
         EXPECT_EQ(host.wait(), 0) << host.err();
         EXPECT_TRUE(valid_retain_file(c.dir / "retain_buffer_file"));
     }},
    {"DirectoryRenamed", "said once on stderr; saves follow the renamed directory",
     [](Context &c) {
         Host host(c.scratch, {c.dir_arg()});
         ASSERT_TRUE(c.first_save_landed(host)) << host.err();
         const fs::path renamed = c.scratch / "renamed";
         fs::rename(c.dir, renamed);
         ASSERT_TRUE(host.err_says("RETAIN directory no longer reachable: " + c.dir.string())) << host.err();
         host.signal(SIGTERM);
         EXPECT_EQ(host.wait(), 0) << host.err();
         EXPECT_TRUE(valid_retain_file(renamed / "retain_buffer_file"));
         EXPECT_FALSE(fs::exists(c.dir));
     }},
};

void PrintTo(const Row &row, std::ostream *out) { *out << row.name; }

class ProcessFault : public InScratchDirectory, public testing::WithParamInterface<Row> {};

TEST_P(ProcessFault, EndsWithItsDocumentedOutcome)
{
    SCOPED_TRACE(GetParam().outcome);
    const fs::path scratch = fs::canonical(scratch_path()); // as the module finds it
    Context context{scratch, scratch / "retain"};
    GetParam().run(context);
}

INSTANTIATE_TEST_SUITE_P(Rows, ProcessFault, testing::ValuesIn(rows),
                         [](const testing::TestParamInfo<Row> &info) { return std::string(info.param.name); });

} // namespace
