// scratch_directory.h - a test fixture that runs each test in a fresh empty
// directory (the module writes its retain files into the working directory)
// and removes it afterwards.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <string>

class InScratchDirectory : public ::testing::Test {
protected:
    void SetUp() override
    {
        previous_dir_ = std::filesystem::current_path();
        std::string pattern = (std::filesystem::temp_directory_path() / "plc_test_XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        work_dir_ = pattern;
        std::filesystem::current_path(work_dir_);
    }
    void TearDown() override
    {
        std::filesystem::current_path(previous_dir_);
        std::filesystem::remove_all(work_dir_);
    }

private:
    std::filesystem::path previous_dir_, work_dir_;
};
