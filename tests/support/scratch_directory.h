// SPDX-License-Identifier: Apache-2.0
// scratch_directory.h - the one scratch directory of the tests: a fresh,
// empty folder under the system's temporary directory, made the working
// directory while a test runs (the module writes its retain files into the
// working directory) and removed, with everything in it, afterwards.
//
// ScratchDirectory is the object for code that is not a fixture (or holds
// several); InScratchDirectory is the fixture for tests that need nothing
// else.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <system_error>

class ScratchDirectory {
public:
    ScratchDirectory() = default;
    ScratchDirectory(const ScratchDirectory &) = delete;
    ScratchDirectory &operator=(const ScratchDirectory &) = delete;
    ~ScratchDirectory() { leave(); }

    // Creates the folder and makes it the working directory; false when no
    // fresh folder could be made.
    bool enter()
    {
        leave();
        home_ = std::filesystem::current_path();
        std::random_device seed;
        std::mt19937_64 random(seed());
        for (int attempt = 0; attempt < 100; ++attempt) {
            std::filesystem::path candidate =
                std::filesystem::temp_directory_path() / ("plc_test_" + std::to_string(random()));
            std::error_code error;
            if (std::filesystem::create_directory(candidate, error)) {
                dir_ = candidate;
                std::filesystem::current_path(dir_);
                return true;
            }
        }
        return false;
    }
    // Back to the previous working directory; the folder is removed.
    void leave()
    {
        if (dir_.empty())
            return;
        std::error_code error;
        std::filesystem::current_path(home_, error);
        std::filesystem::remove_all(dir_, error);
        dir_.clear();
    }
    const std::filesystem::path &path() const { return dir_; }

private:
    std::filesystem::path home_, dir_;
};

class InScratchDirectory : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(scratch_.enter()); }
    void TearDown() override { scratch_.leave(); }
    const std::filesystem::path &scratch_path() const { return scratch_.path(); }

private:
    ScratchDirectory scratch_;
};
