// SPDX-License-Identifier: Apache-2.0
// program_slot_tests.cpp - the program slot over a stand-in engine, with the
// real checking child (plc-host) looking at the variant builds of the
// program: refusals leave the program in place untouched, a swap keeps or
// drops the retained values as checked, a build that does not start or
// cycle is replaced by the old program with its retain files, rollback.
#include "host/program/program_slot.h"
#include "host/session/retain_probe.h"

#include "support/retain_files.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/stat.h>

#include <exception>
#include <future>
#include <mutex>
#include <thread>

#include <filesystem>
#include <fstream>
#include <map>

namespace fs = std::filesystem;
using namespace plc_host;

namespace {

const std::string kBinary = PLC_BINARY_DIR;
std::string variant(const std::string &name) { return kBinary + "/variants/" + name + "/libplc_module.so"; }
const std::string kModule = kBinary + "/libplc_module.so";
const std::string kVariables = kBinary + "/plc_module_variables.csv";
constexpr uint32_t kRetainedBytes = 20; // the usual build's retained cells

// A loadable library that is no module: the C++ runtime of this process
// (found by a function no sanitizer runtime stands in for).
std::string a_library_of_the_system()
{
    Dl_info info{};
    dladdr(reinterpret_cast<void *>(&std::terminate), &info);
    return info.dli_fname ? info.dli_fname : "";
}

// A retain file of the usual build whose first value byte names the run
// that wrote it.
void write_retain(uint8_t run)
{
    retain_files::Bytes values(kRetainedBytes, 0);
    values[0] = run;
    retain_files::write_file(kRetainPrimary, retain_files::make_file(kRetainedBytes, {}, values));
}

uint8_t retain_run()
{
    const auto bytes = retain_files::read_file(kRetainPrimary);
    return bytes.size() > 8 ? bytes[8] : 0;
}

// Runs nothing: records each start and what retain file it found, writes
// its own retain file at each stop (the final save), and fails the starts
// of the modules it is told to.
class StandInEngine : public ProgramEngine {
public:
    struct Start {
        std::string module;
        bool cold;
        uint8_t found_run;   // the run whose retain file the start found
    };
    StopResult stop() override
    {
        if (during_stop)
            during_stop();
        if (running && stop_result.kind != StopResult::SaveFailed)
            write_retain(run);
        running = false;
        ++stops;
        return stop_result;
    }
    void start(const ProgramFiles &files, bool cold) override
    {
        if (cold)
            fs::remove(kRetainPrimary);
        starts.push_back({files.module, cold, fs::exists(kRetainPrimary) ? retain_run() : uint8_t(0)});
        ++run;
        if (during_start)
            during_start();
        // Only builds loaded later fail; the program first in place (entry 1
        // once stored) always starts.
        if (fails_to_start && files.module.find("programs/1/") == std::string::npos)
            throw std::runtime_error("startPLC failed");
        running = true;
    }
    bool wait_first_cycle(std::chrono::milliseconds) override
    {
        return !never_cycles || starts.back().module.find("programs/1/") != std::string::npos;
    }
    std::string run_id() const override { return "run-" + std::to_string(run); }
    std::string retain_text() const override { return "values restored"; }

    std::vector<Start> starts;
    int stops = 0;
    uint8_t run = 1;           // the initial program is run 1
    bool running = true;
    bool fails_to_start = false;
    bool never_cycles = false;
    std::function<void()> during_start;   // what else happens while a start is under way
    std::function<void()> during_stop;    // the same for a stop (a final save the storage holds)
    StopResult stop_result;                // how the final save of each stop ends
};

class ProgramSlotTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(scratch.enter());
        write_retain(1);
        ProgramSlotConfig config;
        config.retain_dir = fs::current_path().string();
        config.check = [dir = config.retain_dir](const std::string &module) {
            return check_module_in_child(PLC_HOST_PATH, module, dir, std::nullopt);
        };
        // Called on the slot's thread and on the asker's (refusals as busy).
        config.audit = [this](const std::string &owner, const std::string &command, const std::string &outcome) {
            std::lock_guard lock(audit_mutex);
            audit.push_back(owner + ": " + command + ": " + outcome);
        };
        slot = std::make_unique<ProgramSlot>(engine, config, ProgramFiles{kModule, kVariables, ""});
        slot->add_swap_check([](const ProgramFiles &next, const VariableList &) -> std::optional<std::string> {
            if (next.modbus_map.empty() || fs::file_size(next.modbus_map) != 0)
                return std::nullopt;
            return "the Modbus map does not fit the new variable list: the map is empty";
        });
        slot->started();
    }

    // A file of the scratch directory with the given text.
    std::string text_file(const std::string &name, const std::string &text)
    {
        std::ofstream(name) << text;
        return (fs::current_path() / name).string();
    }

    ScratchDirectory scratch;
    StandInEngine engine;
    std::mutex audit_mutex;
    std::vector<std::string> audit;
    std::unique_ptr<ProgramSlot> slot;
};

TEST_F(ProgramSlotTest, RefusedBuildsLeaveTheProgramInPlaceRunning)
{
    const std::string short_list = text_file("short.csv", "index,name,type code,type name,size\n0,A,15,BOOL,1\n");
    const std::string empty_map = text_file("empty_map.csv", "");
    const std::string not_a_module = text_file("notes.txt", "not a library");
    struct Case {
        ProgramFiles files;
        bool cold;
        std::optional<ErrorKind> kind;
        std::string reason;
    } cases[] = {
        {{not_a_module, "", ""}, false, ErrorKind::BadInput, "cannot load the module"},
        {{a_library_of_the_system(), "", ""}, false, ErrorKind::BadInput, "does not export: startPLC, stopPLC"},
        {{variant("crash-at-load"), "", ""}, false, ErrorKind::BadInput, "the module crashed while being checked"},
        {{variant("step"), short_list, ""}, false, ErrorKind::BadInput, "the module has 191 variables, its variable list 1"},
        {{variant("step"), "", empty_map}, false, ErrorKind::BadInput, "the Modbus map does not fit the new variable list"},
        {{variant("retain-level"), "", ""}, false, ErrorKind::Conflict, "retained layout differs"},
        {{kBinary + "/no such file", "", ""}, false, ErrorKind::BadInput, "not a regular file"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.files.module + " " + c.files.variables + " " + c.files.modbus_map);
        const SlotAnswer answer = slot->load_files(c.files, c.cold, "terminal");
        EXPECT_EQ(answer.kind, c.kind) << answer.message;
        EXPECT_NE(answer.message.find(c.reason), std::string::npos) << answer.message;
        EXPECT_EQ(slot->state(), ProgramState::Running);
        EXPECT_EQ(slot->info().files.module, kModule);
    }
    // Before the program's first save there is no retain file yet; its
    // final save would still write the old layout for the new build.
    fs::remove(kRetainPrimary);
    EXPECT_EQ(slot->load_files({variant("retain-level"), "", ""}, false, "terminal").kind, ErrorKind::Conflict);
    write_retain(1);
    EXPECT_EQ(engine.stops, 0);
    EXPECT_TRUE(engine.starts.empty());
    EXPECT_EQ(retain_run(), 1);
    EXPECT_EQ(audit.size(), std::size(cases) + 1);
    EXPECT_NE(audit.back().find("terminal: load: refused: "), std::string::npos) << audit.back();
    // Nothing of the refused builds is kept.
    for (const auto &item : fs::directory_iterator("programs"))
        ADD_FAILURE() << "left behind: " << item.path();
}

TEST_F(ProgramSlotTest, SwapKeepsOrDropsTheRetainedValuesAsChecked)
{
    SlotAnswer answer = slot->load_files({variant("step"), "", ""}, false, "web 127.0.0.1");
    ASSERT_TRUE(answer.ok()) << answer.message;
    EXPECT_NE(answer.message.find("retained values kept"), std::string::npos) << answer.message;
    ASSERT_EQ(engine.starts.size(), 1u);
    EXPECT_FALSE(engine.starts[0].cold);
    EXPECT_EQ(engine.starts[0].found_run, 1) << "the old program's final save is what the new one starts from";
    ProgramInfo info = slot->info();
    EXPECT_EQ(info.state, ProgramState::Running);
    EXPECT_EQ(info.entry, 2u) << "the program given on the command line is entry 1";
    EXPECT_TRUE(info.can_roll_back);
    EXPECT_EQ(info.sha256.size(), 64u);
    EXPECT_FALSE(info.files.variables.empty()) << "the list of the program before goes with the build";
    EXPECT_EQ(info.run_id, "run-2");

    answer = slot->load_files({variant("retain-level"), "", ""}, true, "terminal");
    ASSERT_TRUE(answer.ok()) << answer.message;
    ASSERT_EQ(engine.starts.size(), 2u);
    EXPECT_TRUE(engine.starts[1].cold);
    EXPECT_EQ(slot->info().entry, 3u);
}

TEST_F(ProgramSlotTest, BuildThatDoesNotStartOrCycleIsReplacedByTheOldProgram)
{
    for (const bool never_cycles : {false, true}) {
        SCOPED_TRACE(never_cycles ? "no cycle" : "start fails");
        engine.fails_to_start = !never_cycles;
        engine.never_cycles = never_cycles;
        const auto starts_before = engine.starts.size();
        const uint8_t old_run = engine.run;
        const SlotAnswer answer = slot->load_files({variant("step"), "", ""}, false, "terminal");
        EXPECT_EQ(answer.kind, ErrorKind::BadInput);
        EXPECT_NE(answer.message.find("the new program failed to start"), std::string::npos) << answer.message;
        EXPECT_NE(answer.message.find("back in place and running"), std::string::npos) << answer.message;
        ASSERT_EQ(engine.starts.size(), starts_before + 2);
        const auto &back = engine.starts.back();
        EXPECT_NE(back.module.find("programs/1/"), std::string::npos) << back.module;
        EXPECT_EQ(back.found_run, old_run) << "the old program's own final save is put back";
        EXPECT_EQ(slot->state(), ProgramState::Running);
        EXPECT_EQ(slot->info().entry, 1u);
        engine.fails_to_start = engine.never_cycles = false;
    }
}

TEST_F(ProgramSlotTest, RollbackGoesBackWithTheRetainFilesOfTheProgramBefore)
{
    ASSERT_TRUE(slot->load_files({variant("step"), "", ""}, false, "terminal").ok());
    const SlotAnswer back = slot->rollback("web 127.0.0.1");
    ASSERT_TRUE(back.ok()) << back.message;
    ASSERT_EQ(engine.starts.size(), 2u);
    EXPECT_NE(engine.starts[1].module.find("programs/1/"), std::string::npos);
    EXPECT_EQ(engine.starts[1].found_run, 1) << "the retain file saved when program 1 was replaced";
    EXPECT_EQ(slot->info().entry, 1u);
    EXPECT_FALSE(slot->info().can_roll_back);
    const SlotAnswer none = slot->rollback("terminal");
    EXPECT_EQ(none.kind, ErrorKind::Conflict);
    EXPECT_NE(none.message.find("no earlier program"), std::string::npos);
}

TEST_F(ProgramSlotTest, StopStartRestartFollowTheStates)
{
    struct Step {
        std::string command;
        std::optional<ErrorKind> kind;
        ProgramState after;
    } steps[] = {
        {"start", ErrorKind::Conflict, ProgramState::Running},  {"stop", std::nullopt, ProgramState::Stopped},
        {"stop", ErrorKind::Conflict, ProgramState::Stopped},   {"start cold", std::nullopt, ProgramState::Running},
        {"restart", std::nullopt, ProgramState::Running}, {"stop", std::nullopt, ProgramState::Stopped},
        {"restart", std::nullopt, ProgramState::Running},
    };
    for (const auto &step : steps) {
        SCOPED_TRACE(step.command);
        const SlotAnswer answer = step.command == "stop"         ? slot->stop("terminal")
                                  : step.command == "restart"    ? slot->restart(false, "terminal")
                                  : step.command == "start cold" ? slot->start(true, "terminal")
                                                                 : slot->start(false, "terminal");
        EXPECT_EQ(answer.kind, step.kind) << answer.message;
        EXPECT_EQ(slot->state(), step.after);
    }
    ASSERT_EQ(engine.starts.size(), 3u);
    EXPECT_TRUE(engine.starts[0].cold);
    EXPECT_EQ(engine.starts[1].found_run, 2) << "a warm restart starts from the final save";
    EXPECT_EQ(slot->info().started_at > 0, true);

    engine.fails_to_start = true; // the command-line program is not in the store yet
    ASSERT_TRUE(slot->stop("terminal").ok());
    const SlotAnswer failed = slot->start(false, "terminal");
    EXPECT_EQ(failed.kind, ErrorKind::Internal);
    EXPECT_EQ(slot->state(), ProgramState::Failed);
    EXPECT_NE(slot->info().last_error.find("startPLC failed"), std::string::npos);
}

// The old program's retain files are what the new build would start from:
// a final save that failed leaves the old program running on, one still
// pending (storage that does not answer) lets nothing start at all.
TEST_F(ProgramSlotTest, SwapNeedsTheOldProgramsFinalSave)
{
    engine.stop_result = {StopResult::SaveFailed, "the final retain save failed"};
    SlotAnswer answer = slot->load_files({variant("step"), "", ""}, false, "terminal");
    EXPECT_EQ(answer.kind, ErrorKind::Internal);
    EXPECT_NE(answer.message.find("the new build was not started; the old program runs again"), std::string::npos)
        << answer.message;
    EXPECT_EQ(slot->state(), ProgramState::Running);
    ASSERT_EQ(engine.starts.size(), 1u);
    EXPECT_NE(engine.starts[0].module.find("programs/1/"), std::string::npos) << "the old program again";

    engine.stop_result = {StopResult::SavePending, "the final retain save is still pending"};
    answer = slot->load_files({variant("step"), "", ""}, false, "terminal");
    EXPECT_EQ(answer.kind, ErrorKind::Internal);
    EXPECT_NE(answer.message.find("nothing runs"), std::string::npos) << answer.message;
    EXPECT_EQ(slot->state(), ProgramState::Failed);
    EXPECT_EQ(engine.starts.size(), 1u);
    for (const SlotAnswer &later : {slot->start(false, "terminal"), slot->rollback("terminal"),
                                   slot->load_files({variant("step"), "", ""}, false, "terminal")})
        EXPECT_EQ(later.kind, ErrorKind::Conflict) << later.message;
    EXPECT_EQ(engine.starts.size(), 1u);
}

TEST_F(ProgramSlotTest, OneCommandAtATime)
{
    std::vector<std::pair<ProgramState, SlotAnswer>> meanwhile;
    engine.during_start = [&] {
        const std::vector<std::function<SlotAnswer()>> commands = {
            [&] { return slot->stop("web 127.0.0.1"); },
            [&] { return slot->rollback("web 127.0.0.1"); },
            [&] { return slot->load_files({variant("step"), "", ""}, false, "terminal"); },
        };
        for (const auto &command : commands)
            meanwhile.emplace_back(slot->state(), command());
    };
    ASSERT_TRUE(slot->restart(false, "terminal").ok());
    engine.during_start = nullptr;
    ASSERT_EQ(meanwhile.size(), 3u);
    for (const auto &[state, answer] : meanwhile) {
        EXPECT_EQ(state, ProgramState::Starting);
        EXPECT_EQ(answer.kind, ErrorKind::Busy);
        EXPECT_EQ(answer.message, "another program command is under way");
    }
    EXPECT_EQ(slot->state(), ProgramState::Running);
    EXPECT_EQ(slot->store().entries(), std::vector<unsigned>{}) << "the refused load left nothing behind";
}

// A stop whose final save the storage holds answers with the state it is
// in; the slot says what it waits for, takes no other command meanwhile,
// and ends the stop once the save is done.
TEST_F(ProgramSlotTest, AStopHeldByTheStorageAnswersWithItsStateAndEndsLater)
{
    std::promise<void> thaw;
    std::shared_future<void> thawed = thaw.get_future().share();
    engine.during_stop = [thawed] { thawed.wait(); };
    const SlotAnswer answer = slot->stop("web 127.0.0.1");
    EXPECT_TRUE(answer.ok() && answer.under_way) << answer.message;
    EXPECT_NE(answer.message.find("stopping, waiting for the final retain save"), std::string::npos) << answer.message;
    EXPECT_EQ(slot->info().waiting, "waiting for the final retain save");
    EXPECT_EQ(slot->state(), ProgramState::Stopping);
    EXPECT_EQ(slot->start(false, "terminal").kind, ErrorKind::Busy);
    thaw.set_value();
    while (slot->state() != ProgramState::Stopped)
        std::this_thread::yield();
    // The next command waits for nothing but its turn: the stop's end.
    SlotAnswer started;
    for (started = slot->start(false, "terminal"); started.kind == ErrorKind::Busy;
         started = slot->start(false, "terminal"))
        std::this_thread::yield();
    EXPECT_TRUE(started.ok()) << started.message;
    EXPECT_EQ(slot->info().waiting, "");
    std::lock_guard lock(audit_mutex);
    EXPECT_NE(std::find(audit.begin(), audit.end(), "web 127.0.0.1: stop: program stopped"), audit.end())
        << "the outcome in the audit trail";
}

// Front ends hear of every stop and start (with the run that began) and of
// a new build in place, in order, for as long as they hold the handle.
TEST_F(ProgramSlotTest, ListenersHearStopsStartsAndNewBuilds)
{
    std::vector<std::string> heard;
    const char *names[] = {"stopped", "started", "new build"};
    ProgramListening listening =
        slot->listen([&](const ProgramEvent &event) { heard.push_back(names[event.kind] + (" " + event.run_id)); });
    ASSERT_TRUE(slot->stop("terminal").ok());
    EXPECT_FALSE(slot->stop("terminal").ok());
    ASSERT_TRUE(slot->start(false, "terminal").ok());
    ASSERT_TRUE(slot->load_files({variant("step"), "", ""}, false, "terminal").ok());
    EXPECT_EQ(heard, (std::vector<std::string>{"stopped run-1", "started run-2", "stopped run-2", "started run-3",
                                               "new build run-3"}));
    listening.reset();
    ASSERT_TRUE(slot->restart(false, "terminal").ok());
    EXPECT_EQ(heard.size(), 5u) << "a released handle hears nothing more";
}

TEST_F(ProgramSlotTest, StoreKeepsTheNewestThreePrograms)
{
    for (int load = 0; load < 4; ++load)
        ASSERT_TRUE(slot->load_files({variant(load % 2 ? "step" : "slow-cycle"), "", ""}, false, "terminal").ok());
    EXPECT_EQ(slot->store().entries(), (std::vector<unsigned>{3, 4, 5}));
    EXPECT_TRUE(slot->rollback("terminal").ok());
    EXPECT_EQ(slot->info().entry, 4u);
}

} // namespace

// A load that never ends (here: a FIFO nobody writes, where opening the
// file blocks) is ended at the time limit; the child does not outlive it.
TEST(ModuleCheck, ChildThatHangsIsKilledAtTheLimit)
{
    ScratchDirectory scratch;
    ASSERT_TRUE(scratch.enter());
    ASSERT_EQ(mkfifo("module.so", 0600), 0);
    const ModuleReport report = check_module_in_child(PLC_HOST_PATH, (fs::current_path() / "module.so").string(),
                                                      fs::current_path().string(), std::nullopt,
                                                      std::chrono::milliseconds(300));
    EXPECT_EQ(report.error, "the module did not finish loading within 1 s while being checked");
    EXPECT_TRUE(report.type_codes.empty());
}
