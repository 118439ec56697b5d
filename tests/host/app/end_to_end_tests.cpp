// SPDX-License-Identifier: Apache-2.0
// end_to_end_tests.cpp - plc-host run as a process on the built module, in
// a fresh temporary directory per test.
#include "host/session/retain_probe.h"

#include "support/host_process.h"
#include "support/scratch_directory.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// From the embedded interpreter's library, which the tests link anyway: its
// file is a shared library that exports none of the module's names.
extern "C" int Py_IsInitialized(void);

namespace {

bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// Extraction with >> skips any run of blanks, so column padding never yields an empty word. A
// blank line gives an empty vector, which is why callers test words.empty() before they look at
// words[0].
std::vector<std::string> split_words(const std::string &line)
{
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string w; in >> w;)
        words.push_back(w);
    return words;
}

// The fixture moves the test into its scratch directory, and the tests rely on that: a relative
// "--dir run" handed to the host and "run/retain_buffer_file" opened by the test have to name the
// same place. Tests start a HostProcess, read or signal it, and take its exit code through run().
class HostRun : public ::testing::Test {
protected:
    // A failed ASSERT here makes GoogleTest skip the test body, so no host is started in a
    // directory that was not entered. TearDown still runs.
    void SetUp() override
    {
        ::signal(SIGPIPE, SIG_IGN); // a host that ended early fails send(), not the test process
        ASSERT_TRUE(scratch_.enter());
        dir_ = scratch_.path().string();
    }
    void TearDown() override { scratch_.leave(); }
    // Puts the module under test ahead of the test's own arguments. The list is taken by value, so
    // the caller's copy stays as it was. Tests about a missing, foreign or default module pass
    // their arguments to HostProcess directly instead.
    static std::vector<std::string> with_module(std::vector<std::string> args)
    {
        args.insert(args.begin(), {"--module", PLC_TEST_MODULE_PATH});
        return args;
    }
    // Runs to the end and returns the exit code.
    static int run(HostProcess &host, std::chrono::seconds limit = 20s) { return host.wait(limit); }

    ScratchDirectory scratch_;
    std::string dir_;
};

// What the demo shows: HIGH_REQUEST forced TRUE ramps LEVEL from 29000 to
// 50000 in steps of 1000, and HIGH_ACTIVE falls once the ramp is done.
TEST_F(HostRun, DemoRampReaches50000AndHighActiveFalls)
{
    // The 30 s run outlasts the 25 s reading deadline below, so the SIGINT after the loop is what
    // ends the host, not --for.
    HostProcess host(with_module({"--dir", "run", "--cold", "--force", "HIGH_REQUEST=TRUE", "--watch",
                                  "LEVEL,LEVEL_OUT,HIGH_ACTIVE", "--for", "30s"}));
    std::map<std::string, std::size_t> column;
    std::vector<long> levels;
    bool active_seen = false;
    bool fell = false;
    const auto deadline = Clock::now() + 25s;
    while (!fell) {
        const auto line = host.next_line(deadline);
        if (!line)
            break;
        const auto words = split_words(*line);
        // A header row starts with "tick" and gives each column's position. The map is rebuilt at
        // every header, so the rows that follow are read by the latest layout and no column order
        // is assumed.
        if (!words.empty() && words[0] == "tick") {
            column.clear();
            for (std::size_t i = 0; i < words.size(); ++i)
                column[words[i]] = i;
            continue;
        }
        // Other messages share stdout with the table. A line counts as a row only after a header
        // and with exactly as many words as that header. The count() test comes before any use of
        // column[...], which would insert a missing name with position 0 and read the tick
        // instead.
        if (column.empty() || words.size() != column.size() || !column.count("LEVEL"))
            continue;
        const long level = std::stol(words[column["LEVEL"]]);
        // LEVEL_OUT is expected to hold the low 16 bits of LEVEL. Up to 50000 the two are equal,
        // as the mask changes only negative values and those above 65535.
        EXPECT_EQ(words[column["LEVEL_OUT"]], std::to_string(level & 0xffff));
        // Rows that repeat a level are folded: 0, 0, 29000, 29000, 30000 is kept as 0, 29000,
        // 30000. That makes the list comparable with the ideal ramp, however many rows each step
        // prints.
        if (levels.empty() || levels.back() != level)
            levels.push_back(level);
        const std::string active = words[column["HIGH_ACTIVE"]];
        if (active == "TRUE")
            active_seen = true;
        // HIGH_ACTIVE can also be FALSE in rows before the request takes effect, so FALSE ends the
        // loop only once TRUE has been seen.
        if (active_seen && active == "FALSE")
            fell = true;
    }
    // The host is stopped and waited for before fell is asserted, so a ramp that did not finish is
    // reported with the host's output up to its end.
    host.signal(SIGINT);
    EXPECT_EQ(run(host), 0) << host.err();
    ASSERT_TRUE(fell) << "output:\n" << host.out() << host.err();
    ASSERT_FALSE(levels.empty());
    EXPECT_EQ(levels.back(), 50000);
    // The ramp: 0 (before the request), lifted to 29000, then +1000 per step.
    std::vector<long> expected;
    for (long v = 29000; v <= 50000; v += 1000)
        expected.push_back(v);
    // The first row may show the 0 from before the request or already the lifted value, so a
    // leading 0 is dropped only if it is there. What remains must be exactly the 22 values from
    // 29000 to 50000. front() relies on the check above that levels is not empty.
    std::vector<long> ramp(levels.begin() + (levels.front() == 0 ? 1 : 0), levels.end());
    EXPECT_EQ(ramp, expected);
    EXPECT_TRUE(contains(host.out(), "retain: cold start"));
}

TEST_F(HostRun, JsonLinesParseAndTicksRise)
{
    HostProcess host(with_module({"--jsonl", "--cold", "--watch", "LEVEL,STEP_TIMER.PT,HIGH_REQUEST", "--for", "1s"}));
    ASSERT_EQ(run(host), 0) << host.err();
    const auto lines = host.out_lines();
    // The lower bound keeps the loop below from passing on no lines at all, and lines.back() needs
    // at least one.
    ASSERT_GE(lines.size(), 10u) << host.err();
    int64_t last_tick = -1;
    double last_time = 0;
    for (const auto &line : lines) {
        const auto object = nlohmann::json::parse(line); // every stdout line is JSON
        // Ticks must rise strictly, so no cycle may be reported twice; starting from -1 lets tick
        // 0 pass. The host time may stay equal between two lines, hence GE there.
        const int64_t tick = object.at("tick").get<int64_t>();
        EXPECT_GT(tick, last_tick);
        last_tick = tick;
        const double time = object.at("host_time").get<double>();
        EXPECT_GE(time, last_time);
        last_time = time;
        const auto &values = object.at("values");
        EXPECT_TRUE(values.at("LEVEL").is_number_integer());
        EXPECT_TRUE(values.at("HIGH_REQUEST").is_boolean());
        EXPECT_TRUE(values.at("STEP_TIMER.PT").is_string());
    }
    EXPECT_EQ(nlohmann::json::parse(lines.back())["values"]["STEP_TIMER.PT"], "T#100ms");
    EXPECT_TRUE(contains(host.err(), "stats: ")) << "human output goes to stderr with --jsonl";
}

// Another front end watching more (the Modbus server watches every mapped
// variable) changes neither the columns of the table nor the JSON values.
TEST_F(HostRun, TerminalShowsOnlyWhatItWasAskedFor)
{
    for (const bool jsonl : {true, false}) {
        // HIGH_REQUEST is forced but not watched, and it still belongs in the output: the expected
        // set is the watched variable plus the forced one. Port 0 lets the system choose a free
        // port, so the test cannot collide with a server already running.
        std::vector<std::string> args = {"--cold", "--modbus", "127.0.0.1:0", "--watch", "LEVEL",
                                         "--force", "HIGH_REQUEST=TRUE", "--for", "1s"};
        if (jsonl)
            args.push_back("--jsonl");
        HostProcess host(with_module(args));
        ASSERT_EQ(run(host), 0) << host.err();
        const auto lines = host.out_lines();
        ASSERT_GE(lines.size(), 2u) << host.err();
        if (jsonl) {
            for (const auto &line : lines) {
                const auto values = nlohmann::json::parse(line).at("values");
                EXPECT_EQ(values.size(), 2u) << line;
                EXPECT_TRUE(values.contains("LEVEL") && values.contains("HIGH_REQUEST")) << line;
            }
        } else {
            // Messages may come before the table, so the header is searched for by its words
            // rather than taken from a fixed line.
            const auto table_header = std::find_if(lines.begin(), lines.end(), [](const std::string &line) {
                return contains(line, "tick") && contains(line, "LEVEL");
            });
            ASSERT_NE(table_header, lines.end()) << host.out();
            // The header marks a forced variable with a star after its name.
            EXPECT_TRUE(contains(*table_header, "HIGH_REQUEST*")) << *table_header;
            EXPECT_FALSE(contains(*table_header, "HIGH_ACTIVE")) << *table_header;
            // A full ramp has 22 levels, 23 with the initial 0, so 40 leaves room for the header
            // and the messages, while a row per cycle would exceed it.
            EXPECT_LT(lines.size(), 40u) << "a row per change of LEVEL, not one per cycle";
        }
    }
}

// Where the restored values came from, run after run in one directory.
TEST_F(HostRun, RetainFileAfterStopIsRestoredNextRun)
{
    // The order of the rows matters, as each run starts from the files the previous one left. The
    // cold run writes what the second restores, and the third damages the primary so that the
    // backup must serve. The fourth finds files saved without its --id and falls back to defaults.
    // The fifth then restores the fourth's files, though its identifier is spelled in lower case.
    const struct {
        std::vector<std::string> args;
        const char *prepare; // "" or "damage-primary"
        const char *says;
    } runs[] = {
        {{"--cold"}, "", "retain: cold start, retain files removed, defaults used"},
        {{}, "", "retain: values restored from retain_buffer_file"},
        {{}, "damage-primary", "retain: values restored from the backup retain_buffer_file.bak"},
        {{"--id", "0A1B"}, "", "retain: no valid retain file, defaults used"},
        {{"--id", "0a1b"}, "", "retain: values restored from retain_buffer_file"},
        {{"--cold", "--id", "0A1B"}, "", "retain: cold start"},
    };
    for (const auto &r : runs) {
        if (std::string(r.prepare) == "damage-primary") {
            // Opening for both reading and writing keeps the contents; out alone would truncate
            // the file. One byte at offset 9 is overwritten, so the length stays the same and only
            // the contents can give the damage away.
            std::fstream f("run/retain_buffer_file", std::ios::in | std::ios::out | std::ios::binary);
            f.seekp(9);
            f.put('\x5a');
        }
        std::vector<std::string> args{"--dir", "run", "--for", "300ms"};
        args.insert(args.end(), r.args.begin(), r.args.end());
        HostProcess host(with_module(args));
        ASSERT_EQ(run(host), 0) << host.err();
        EXPECT_TRUE(contains(host.out(), r.says)) << host.out();
        // Checked after every row, the cold ones included: the next row depends on this run having
        // written its file again.
        EXPECT_TRUE(std::filesystem::exists("run/retain_buffer_file"));
    }
}

TEST_F(HostRun, BadInputIsRefusedBeforeStart)
{
    // Each row pairs arguments with the exit code and a part of the message. Some sit just past a
    // rule: 70000 is above the UINT maximum of 65535, "0A1" has an odd number of digits, and
    // "level" repeats "LEVEL" because names are compared without regard to case.
    const struct {
        std::vector<std::string> args;
        int exit_code;
        const char *message;
    } cases[] = {
        {{"--watch", "LEVEL,NO_SUCH_CELL"}, 2, "unknown variable 'NO_SUCH_CELL'"},
        {{"--force", "NOPE=1"}, 2, "unknown variable 'NOPE'"},
        {{"--force", "LEVEL=12abc"}, 2, "cannot force LEVEL (DINT): '12abc' is not a DINT value"},
        {{"--force", "HIGH_REQUEST=maybe"}, 2, "is not a BOOL value"},
        {{"--force", "LEVEL_OUT=70000"}, 2, "out of range for UINT"},
        {{"--force", "STEP_TIMER.PT=fast"}, 2, "not a duration"},
        {{"--force", "LEVEL"}, 2, "NAME=VALUE"},
        {{"--force", "LEVEL=1", "--force", "level=2"}, 2, "LEVEL is given twice in one set"},
        {{"--history-memory", "0"}, 2, "not in range 1 to 4096"},
        {{"--for", "3parsecs"}, 2, "not a duration"},
        {{"--id", "0A1"}, 2, "pairs of hexadecimal digits"},
        {{"--vars", "missing.csv"}, 2, "cannot read the variable list missing.csv"},
        {{"--bogus"}, 2, "bogus"},
    };
    for (const auto &c : cases) {
        // The directory "never" does not exist beforehand, so finding it after the run would show
        // that the host had acted before it refused the input.
        std::vector<std::string> args{"--dir", "never"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        HostProcess host(with_module(args));
        EXPECT_EQ(run(host, 10s), c.exit_code) << c.message;
        EXPECT_TRUE(contains(host.err(), c.message)) << "expected '" << c.message << "' in:\n" << host.err();
        EXPECT_FALSE(contains(host.out(), "running")) << c.message;
        EXPECT_FALSE(std::filesystem::exists("never")) << "nothing may happen before the input is checked";
    }
    // These two hosts get their own --module in place of the built one. A module that cannot be
    // used exits with 3, apart from the 2 of refused input.
    HostProcess missing({"--module", "/nonexistent/libplc_module.so"});
    EXPECT_EQ(run(missing, 10s), 3);
    EXPECT_TRUE(contains(missing.err(), "cannot load the module /nonexistent/libplc_module.so"));

    // A loadable library that is not a module: every missing name is listed.
    Dl_info info{};
    // dladdr reports the file of the library that holds the given address. It returns 0 when it
    // finds none, and info.dli_fname may be used only after this check.
    ASSERT_NE(dladdr(reinterpret_cast<void *>(&Py_IsInitialized), &info), 0);
    HostProcess foreign({"--module", info.dli_fname});
    EXPECT_EQ(run(foreign, 10s), 3);
    EXPECT_TRUE(contains(foreign.err(), "does not export: startPLC, stopPLC, suspendDebug")) << foreign.err();
    EXPECT_TRUE(contains(foreign.err(), "PLC_ID, __tick, common_ticktime__")) << foreign.err();
}

// Every way of stopping ends with the final cycle's save and exit code 0.
TEST_F(HostRun, StopsCleanlyAfterTheFinalSave)
{
    const struct {
        const char *how;
        const char *says;
    } ways[] = {{"SIGINT", "stopping (SIGINT)"}, {"SIGTERM", "stopping (SIGTERM)"}, {"quit", "stopping (quit)"}};
    for (const auto &way : ways) {
        // Without this, the file left by the previous way of stopping would already be old enough
        // for the check below, before this run had saved anything.
        std::filesystem::remove_all("run");
        HostProcess host(with_module({"--dir", "run", "--watch", "LEVEL"}));
        const auto deadline = Clock::now() + 10s;
        bool running = false;
        while (auto line = host.next_line(deadline))
            if (const auto words = split_words(*line); !words.empty() && words[0] == "tick") { // cycles run
                running = true;
                break;
            }
        ASSERT_TRUE(running) << host.out() << host.err();
        // The start's own save must be older than the stop by more than the
        // check's allowance, so that only the final save can pass it.
        const auto older = [] {
            // The error_code overload reports a missing file instead of throwing, so the poll
            // simply goes on until the first save has appeared and aged.
            std::error_code error;
            const auto written = std::filesystem::last_write_time("run/retain_buffer_file", error);
            return !error && std::filesystem::file_time_type::clock::now() - written > 100ms;
        };
        for (const auto guard = Clock::now() + kHostGuard; !older() && Clock::now() < guard;)
            std::this_thread::sleep_for(10ms); // the poll's step
        ASSERT_TRUE(older()) << "no retain file from the start";
        // Taken before the stop is requested. The start's save is by now more than 100 ms older
        // than this moment, so it cannot meet the limit of asked - 50ms below; only a later save
        // can.
        const auto asked = std::filesystem::file_time_type::clock::now();
        if (std::string(way.how) == "SIGINT")
            host.signal(SIGINT);
        else if (std::string(way.how) == "SIGTERM")
            host.signal(SIGTERM);
        else
            host.send("quit\n");
        ASSERT_EQ(run(host), 0) << way.how << "\n" << host.err();
        EXPECT_TRUE(contains(host.out(), way.says)) << host.out();
        EXPECT_TRUE(contains(host.out(), "stats: ")) << host.out();
        EXPECT_TRUE(contains(host.out(), "stopped")) << host.out();
        ASSERT_TRUE(plc_host::retain_file_valid("run/retain_buffer_file", {}));
        // File times come from a coarse clock: allow it a little lag.
        EXPECT_GE(std::filesystem::last_write_time("run/retain_buffer_file"), asked - 50ms)
            << way.how << ": the file was not saved at stop";
    }
}

TEST_F(HostRun, CommandsWhileRunning)
{
    HostProcess host(with_module({"--jsonl", "--cold", "--for", "30s"}));
    // Valid and invalid commands are mixed on purpose: the watch and the force must still take
    // effect although three lines between them are refused.
    host.send("watch LEVEL\n");
    host.send("force NO_SUCH_CELL 1\n");
    host.send("force LEVEL many\n");
    host.send("frobnicate\n");
    host.send("force HIGH_REQUEST TRUE\n");
    const auto deadline = Clock::now() + 15s;
    bool ramping = false;
    while (auto line = host.next_line(deadline)) {
        const auto object = nlohmann::json::parse(*line);
        const auto &values = object.at("values");
        // Lines from before the watch command took effect carry no LEVEL, and operator[] on a
        // const JSON object must not be given a missing key, so contains() comes first. The value
        // 30000 is one step above the 29000 of the lift, so it shows the ramp moving and not just
        // started.
        if (values.contains("LEVEL") && values["LEVEL"].get<int64_t>() >= 30000) {
            EXPECT_TRUE(values.at("HIGH_REQUEST").get<bool>()) << "a forced variable is in the buffer too";
            ramping = true;
            break;
        }
    }
    EXPECT_TRUE(ramping) << host.err();
    host.send("release all\n");
    host.send("stats\n");
    host.send("log\n");
    host.send("quit\n");
    ASSERT_EQ(run(host), 0) << host.err();
    EXPECT_TRUE(contains(host.err(), "unknown variable 'NO_SUCH_CELL'")) << host.err();
    EXPECT_TRUE(contains(host.err(), "'many' is not a DINT value")) << host.err();
    EXPECT_TRUE(contains(host.err(), "unknown command 'frobnicate'")) << host.err();
    EXPECT_TRUE(contains(host.err(), "released HIGH_REQUEST (forced to TRUE by terminal)")) << host.err();
    EXPECT_TRUE(contains(host.err(), "[log 1 #0]")) << host.err();
    // "stats" on request and once more at exit.
    const auto first = host.err().find("stats: ");
    ASSERT_NE(first, std::string::npos);
    EXPECT_NE(host.err().find("stats: ", first + 1), std::string::npos);
}

// write, force, sets, release of one variable, forces: each line's answer,
// in order.
TEST_F(HostRun, ChangeCommandsSayWhatTheyDidAndWhose)
{
    HostProcess host(with_module({"--jsonl", "--cold", "--for", "30s"})); // every message on stderr, in order
    // The rows build on each other: the write to HIGH_REQUEST is refused because the first row
    // forced it, "forces" lists that force, and the last answer is "no forces" because the row
    // before released it.
    const struct {
        const char *line;
        const char *answer;
    } steps[] = {
        {"force HIGH_REQUEST TRUE", "forcing HIGH_REQUEST = TRUE"},
        {"write LOW_LEVEL=28000 HIGH_LEVEL=51000", "writing LOW_LEVEL = 28000, HIGH_LEVEL = 51000"},
        {"write HIGH_REQUEST=FALSE", "cannot write HIGH_REQUEST: it is forced by terminal (release it first)"},
        {"write LEVEL=1 NO_SUCH_CELL=2", "unknown variable 'NO_SUCH_CELL'"},
        {"force LEVEL=1 =2", "'=2' is not NAME=VALUE"},
        {"forces", "forced HIGH_REQUEST = TRUE by terminal since "},
        {"release LOW_REQUEST", "LOW_REQUEST is not forced"},
        {"release", "usage: release NAME | release all"},
        {"release HIGH_REQUEST", "released HIGH_REQUEST (forced to TRUE by terminal)"},
        {"forces", "no forces"},
    };
    for (const auto &step : steps)
        host.send(std::string(step.line) + "\n");
    host.send("quit\n");
    ASSERT_EQ(run(host), 0) << host.err();
    // Each search starts where the last answer was found, so answers in the wrong order fail.
    // After a miss the position stays, so one missing answer does not make the rows after it fail
    // too.
    std::size_t at = 0;
    for (const auto &step : steps) {
        const std::size_t found = host.err().find(step.answer, at);
        EXPECT_NE(found, std::string::npos) << step.line << "\n" << host.err();
        if (found != std::string::npos)
            at = found;
    }
}

// A path with spaces (and letters beyond ASCII) loads in double quotes;
// unquoted it is too many words, and an open quote is refused.
TEST_F(HostRun, LoadTakesAQuotedPathWithSpaces)
{
    namespace fs = std::filesystem;
    const fs::path folder = fs::path(dir_) / "PLC Test \u00dcbung";
    fs::create_directory(folder);
    const fs::path built = fs::path(PLC_TEST_MODULE_PATH);
    // The load commands below name no variable list, so the list is copied beside the module under
    // its usual name.
    fs::copy_file(built, folder / "copy.so");
    fs::copy_file(built.parent_path() / "plc_module_variables.csv", folder / "plc_module_variables.csv");
    const std::string path = (folder / "copy.so").string();
    HostProcess host(with_module({"--dir", "run", "--cold", "--for", "60s"}));
    // Unquoted, the two spaces in the folder's name split the path into three words, and the last
    // is not "cold", so the usage line answers. The second command opens a quote without closing
    // it. Only the third loads, which is why the new program is number 2.
    host.send("load " + path + "\n");
    host.send("load \"" + path + "\n");
    host.send("load \"" + path + "\"\n");
    host.send("quit\n");
    ASSERT_EQ(run(host, 60s), 0) << host.err();
    const std::string all = host.out() + host.err();
    EXPECT_TRUE(contains(all, "usage: load MODULE [VARIABLES] [cold]")) << all;
    EXPECT_TRUE(contains(all, "a double quote is not closed")) << all;
    EXPECT_TRUE(contains(all, "program: checking " + path)) << all;
    EXPECT_TRUE(contains(all, "program: program 2 in place and running")) << all;
}

TEST_F(HostRun, LogFollowerPrintsMessagesWithTickAndTime)
{
    HostProcess host(with_module({"--cold", "--log", "--for", "300ms"}));
    ASSERT_EQ(run(host), 0) << host.err();
    const auto at = host.out().find("[log 1 #0] tick ");
    ASSERT_NE(at, std::string::npos) << host.out();
    // Cuts out the one line that holds the message, so the checks below cannot be met by text from
    // another line. Without a line end the count is simply too large, and substr stops at the end
    // of the text.
    const std::string line = host.out().substr(at, host.out().find('\n', at) - at);
    EXPECT_TRUE(contains(line, " at ")) << line;
    EXPECT_TRUE(contains(line, ": RETAIN memory invalid - defaults used")) << line;
}

TEST_F(HostRun, FindsTheModuleBesideItselfByDefault)
{
    // No --module is given here, unlike in the tests that use with_module: the host has to find
    // the module on its own.
    HostProcess host({"--for", "200ms"});
    ASSERT_EQ(run(host), 0) << host.err();
    EXPECT_TRUE(contains(host.out(), "running ")) << host.out();
}

// ---- real-time settings ---------------------------------------------------

// Whether this process may use SCHED_FIFO at all (tried on itself, undone).
bool fifo_permitted()
{
    int policy = 0;
    sched_param saved{};
    pthread_getschedparam(pthread_self(), &policy, &saved);
    sched_param fifo{};
    fifo.sched_priority = 1;
    // The pthread calls return an error number instead of setting errno, so 0 means permitted.
    // They act on the calling thread alone, and the saved policy is put back before returning.
    const bool permitted = pthread_setschedparam(pthread_self(), SCHED_FIFO, &fifo) == 0;
    pthread_setschedparam(pthread_self(), policy, &saved);
    return permitted;
}

// The threads of a running process and their scheduling.
struct TaskScheduling {
    int tid, policy;
    cpu_set_t cpus;
};
// Linux lists each thread of a process as a directory under /proc/PID/task, named by its thread
// id, and the sched_ calls accept that id. A thread that ends between the listing and the queries
// makes them fail and is left out.
std::vector<TaskScheduling> tasks_of(pid_t pid)
{
    std::vector<TaskScheduling> tasks;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        TaskScheduling t{std::stoi(entry.path().filename().string()), 0, {}};
        t.policy = sched_getscheduler(t.tid);
        if (t.policy >= 0 && sched_getaffinity(t.tid, sizeof t.cpus, &t.cpus) == 0)
            tasks.push_back(t);
    }
    return tasks;
}

TEST_F(HostRun, RealtimeOnlyTheCycleThreadRunsFifoOnItsProcessor)
{
    if (!fifo_permitted())
        GTEST_SKIP() << "this process may not use SCHED_FIFO";
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    // Picks the highest processor this process may use, for example 3 when 0 to 3 are allowed. A
    // fixed number could lie outside the allowed set, where pinning fails.
    int cpu = CPU_SETSIZE - 1;
    while (cpu > 0 && !CPU_ISSET(cpu, &allowed))
        --cpu;
    HostProcess host(with_module({"--cold", "--rt-priority", "20", "--cpu", std::to_string(cpu), "--watch", "LEVEL",
                                  "--for", "60s"}));
    const auto deadline = Clock::now() + 20s;
    std::optional<std::string> line;
    // Discards lines until the host says it is running. At the deadline or the end of output, line
    // is left empty, and the assertion after the loop reports that.
    while ((line = host.next_line(deadline)) && !contains(*line, "running ")) {
    }
    ASSERT_TRUE(line) << host.err();
    // The debug reader, Python and terminal threads are running by now.
    const auto tasks = tasks_of(host.pid());
    int fifo = 0;
    for (const auto &t : tasks) {
        if (t.policy == SCHED_FIFO) {
            ++fifo;
            EXPECT_EQ(CPU_COUNT(&t.cpus), 1);
            EXPECT_TRUE(CPU_ISSET(cpu, &t.cpus));
        } else {
            // On Linux a new thread inherits policy and processors from the thread that creates
            // it, so a helper thread started from the pinned cycle thread would show up here with
            // the wrong settings.
            EXPECT_EQ(t.policy, SCHED_OTHER) << "thread " << t.tid;
            EXPECT_TRUE(CPU_EQUAL(&t.cpus, &allowed)) << "thread " << t.tid << " kept the cycle's processors";
        }
    }
    EXPECT_EQ(fifo, 1) << "of " << tasks.size() << " threads";
    // With exactly one FIFO thread, at least three in total means the checks on ordinary threads
    // were made at least twice.
    EXPECT_GE(tasks.size(), 3u);
    host.send("stats\nquit\n");
    ASSERT_EQ(run(host), 0) << host.err();
    EXPECT_TRUE(contains(host.out() + host.err(), "cycle thread SCHED_FIFO 20, cpus " + std::to_string(cpu)))
        << host.out() << host.err();
}

// Without the rights (no capabilities, both limits 0) each real-time option
// is refused with exit status 5 before anything starts; --rt-best-effort
// warns and runs. As root the host runs as nobody, which may not be able to
// reach the build folder (a clone in a 0700 folder): it gets its own copy
// of plc-host, the module and the variable list in a folder it can read.
TEST_F(HostRun, RealtimeRefusedWithoutTheRightsBeforeStart)
{
    namespace fs = std::filesystem;
    // prlimit sets both the soft and the hard limit to 0 and then runs whatever follows "--", so
    // the host inherits limits it cannot raise without privileges.
    std::vector<std::string> launcher{"prlimit", "--rtprio=0:0", "--memlock=0:0", "--"};
    std::string program = PLC_HOST_PATH;
    std::string module = PLC_TEST_MODULE_PATH;
    // Root's capabilities override both limits, so as root the refusals would never happen.
    // setpriv is appended after prlimit's "--": the limits are lowered first, then the user is
    // changed and the host started.
    if (geteuid() == 0) {
        launcher.insert(launcher.end(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                         "--inh-caps=-all"});
        const fs::path copy = fs::path(dir_) / "copy";
        fs::create_directory(copy);
        const fs::path built = fs::path(PLC_TEST_MODULE_PATH).parent_path();
        for (const fs::path &file : {fs::path(PLC_HOST_PATH), fs::path(PLC_TEST_MODULE_PATH),
                                     built / "plc_module_variables.csv"})
            fs::copy_file(file, copy / file.filename());
        // Execute permission on a directory lets others pass through to a known path without
        // listing its contents, which is all the lowered user needs here.
        fs::permissions(dir_, fs::perms::others_exec, fs::perm_options::add);
        fs::permissions(copy, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
        program = (copy / fs::path(PLC_HOST_PATH).filename()).string();
        module = (copy / fs::path(PLC_TEST_MODULE_PATH).filename()).string();
    }
    // Runs the chosen program under the launcher. It captures by reference, so it sees the copied
    // paths when the root branch above has replaced them.
    const auto lowered = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"--module", module});
        HostProcess::Launch launch;
        launch.launcher = launcher;
        launch.program = program;
        return HostProcess(args, launch);
    };
    const struct {
        std::vector<std::string> args;
        const char *message;
    } cases[] = {
        {{"--rt-priority", "80"}, "--rt-priority 80 refused: SCHED_FIFO at 80 is not permitted: RLIMIT_RTPRIO is 0"},
        {{"--lock-memory"}, "--lock-memory refused: mlockall failed"},
        {{"--lock-memory", "--rt-priority", "5"}, "LimitRTPRIO=5 in a systemd unit"},
    };
    for (const auto &c : cases) {
        // The path is given in full, while the check below uses the relative "never"; both name
        // the same place because the test works inside dir_.
        std::vector<std::string> args{"--dir", (fs::path(dir_) / "never").string()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        HostProcess host = lowered(args);
        EXPECT_EQ(run(host, 10s), 5) << host.err();
        EXPECT_TRUE(contains(host.err(), c.message)) << "expected '" << c.message << "' in:\n" << host.err();
        EXPECT_FALSE(contains(host.out(), "running")) << host.out();
        EXPECT_FALSE(fs::exists("never")) << "nothing may happen before the refusal";
    }
    // The best-effort run writes its retain file where the lowered user may.
    const auto open_dir = fs::path(dir_) / "open";
    // When the test runs as root this directory belongs to root, so it is opened to everyone for
    // the lowered user to create the retain files. The permission on dir_ is added again because
    // the branch above is skipped without root.
    fs::create_directory(open_dir);
    fs::permissions(open_dir, fs::perms::all);
    fs::permissions(dir_, fs::perms::others_exec, fs::perm_options::add);
    HostProcess host = lowered({"--dir", open_dir.string(), "--cold", "--rt-priority", "80", "--lock-memory",
                                "--rt-best-effort", "--for", "300ms"});
    // The same two options that ended with 5 above now give exit 0, one warning each, and a host
    // that really runs.
    EXPECT_EQ(run(host), 0) << host.err();
    EXPECT_TRUE(contains(host.err(), "warning: --rt-priority 80 refused")) << host.err();
    EXPECT_TRUE(contains(host.err(), "warning: --lock-memory refused")) << host.err();
    EXPECT_TRUE(contains(host.out(), "running ")) << host.out();
}

} // namespace
