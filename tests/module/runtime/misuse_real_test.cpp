// SPDX-License-Identifier: Apache-2.0
// misuse_real_test.cpp - host mistakes, each in a child process of its own
// (tests/helpers/misuse_child.cpp), against the built library: each ends
// with its documented outcome and never with a crash or a hang.
#include <gtest/gtest.h>

#include "support/frozen_storage.h"
#include "support/scratch_directory.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// One row of the table. The name goes to the child as its last argument, while the outcome text
// only labels a failure and is not compared with anything.
struct MisuseCase {
    const char *name;    // the child's case
    const char *outcome; // what the interface documents for it
    const char *stdout_text; // printed by the module, or null
    bool frozen_storage = false; // run over tests/helpers/frozen_storage_preload.cpp
};

// Rows that leave out the last member keep its default of false, so only the final row runs with
// the prepared environment.
const MisuseCase misuse_cases[] = {
    {"start-while-running", "refused with 1 and a message; one cycle thread", "startPLC refused: the module is running"},
    {"concurrent-starts", "one of two starts goes ahead, the other is refused", nullptr},
    {"concurrent-stops", "one stop stops, the other returns at once", nullptr},
    {"exit-while-running-reader-blocked", "the exit stops the module and ends", nullptr},
    {"unload-while-running", "the library stays loaded and cycles on", nullptr},
    {"unload-while-running-reader-blocked", "the unload returns at once", nullptr},
    {"resume-after-restart", "a release after a restart frees nothing of the new run", nullptr},
    {"takes-on-a-stopped-module", "failed takes are reported; PythonIterator returns null", nullptr},
    {"stale-release-from-another-thread", "a thread's release of its earlier run's take frees nothing", nullptr},
    {"unload-with-a-pending-final-save", "the library stays loaded until the saver has finished", nullptr, true},
};

// The status is the raw value from waitpid and needs the W... macros to be read. After a hang it
// describes the SIGKILL sent here, so both the hang check and the exit check fail.
struct ChildResult {
    bool hung = false;
    int status = 0;
    std::string out, err;
};

// A file that cannot be opened gives an empty string, not an error.
std::string file_text(const char *path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

ChildResult run_child(const char *name, bool frozen)
{
    ChildResult result;
    // Built before the fork, so the child only has to choose between this environment and the
    // inherited one.
    std::vector<std::string> env = frozen_storage::environment(PLC_FROZEN_STORAGE_PATH);
    std::vector<char *> envp = frozen_storage::pointers(env);
    pid_t pid = fork();
    if (pid == 0) {
        // Mode "w" empties what the previous case left, so its output cannot satisfy this one.
        // Exit status 126 means the redirection failed, 127 that the exec did.
        if (!freopen("child.out", "w", stdout) || !freopen("child.err", "w", stderr))
            _exit(126);
        char *argv[] = {const_cast<char *>(PLC_MISUSE_CHILD_PATH), const_cast<char *>(PLC_TEST_MODULE_PATH),
                        const_cast<char *>(name), nullptr};
        execve(PLC_MISUSE_CHILD_PATH, argv, frozen ? envp.data() : environ);
        // Reached only when execve fails. _exit skips the exit handlers and stdio buffers copied
        // from the test process.
        _exit(127);
    }
    // Generous: every case ends in well under a second on a quiet machine.
    auto deadline = std::chrono::steady_clock::now() + 60s;
    for (;;) {
        // With WNOHANG a child still running gives 0, which leads on to the deadline check and a
        // short sleep.
        pid_t done = waitpid(pid, &result.status, WNOHANG);
        if (done == pid)
            break;
        if (std::chrono::steady_clock::now() > deadline) {
            result.hung = true;
            kill(pid, SIGKILL);
            // Blocks until the killed child is reaped, so no zombie is left behind.
            waitpid(pid, &result.status, 0);
            break;
        }
        std::this_thread::sleep_for(5ms);
    }
    result.out = file_text("child.out");
    result.err = file_text("child.err");
    return result;
}

class MisuseReal : public InScratchDirectory {};

TEST_F(MisuseReal, EachMistakeEndsWithItsDocumentedOutcome)
{
    for (const MisuseCase &c : misuse_cases) {
        SCOPED_TRACE(std::string(c.name) + ": " + c.outcome);
        ChildResult child = run_child(c.name, c.frozen_storage);
        EXPECT_FALSE(child.hung) << "the child hung";
        // An exit status counts only after a normal exit: a child killed by signal 11 fails the
        // first half and is reported by its signal number.
        EXPECT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0)
            << (WIFSIGNALED(child.status) ? "killed by signal " + std::to_string(WTERMSIG(child.status))
                                          : "exit status " + std::to_string(WEXITSTATUS(child.status)))
            << "\n" << child.err;
        if (c.stdout_text) {
            EXPECT_NE(child.out.find(c.stdout_text), std::string::npos) << child.out;
        }
        // All cases share one scratch directory, so these files must not reach the next child.
        // Removing an absent file is no error.
        std::filesystem::remove("retain_buffer_file");
        std::filesystem::remove("retain_buffer_file.bak");
        std::filesystem::remove(frozen_storage::kFreezeFile);
    }
}

} // namespace
