// SPDX-License-Identifier: Apache-2.0
// bad_input_test.cpp - every exported call that takes an index, a level, a
// length, a pointer or a text from the host, given values a misbehaving
// host may pass: indices out of range, levels 4..255, oversized lengths,
// null pointers, odd-length and non-hex identifiers. Each row states the
// result the interface documents and checks that nothing else changed: no
// flags byte of any variable, no log count, no out-parameter that the
// result says stays untouched.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "debugger/plc_debugger.h"
#include "platform/platform.h"
#include "platform/sim_control.h"
#include "plc_module.h"
#include "runtime/plc_retain_internal.h"
#include "runtime/relaxed.h"
#include "support/retain_files.h"
#include "support/module_state.h"

namespace {

std::vector<uint8_t> all_flags()
{
    std::vector<uint8_t> flags;
    for (uint32_t i = 0; i < PLC_VARIABLE_COUNT; ++i) {
        uint8_t f = 0;
        UnpackVar(plc_descriptor_at(i), nullptr, &f);
        flags.push_back(f);
    }
    return flags;
}

std::vector<uint32_t> all_log_counts()
{
    std::vector<uint32_t> counts;
    for (uint32_t level = 0; level < PLC_LOG_LEVELS; ++level)
        counts.push_back(GetLogCount(level));
    return counts;
}

// Out-parameters preset to values no call produces, to see which are written.
struct LogOuts {
    char buffer[64];
    uint32_t tick = 0xA5A5A5A5u;
    int32_t sec = 0x5A5A5A5A, nsec = 0x5A5A5A5A;
    LogOuts() { std::memset(buffer, '#', sizeof buffer); }
    bool untouched() const
    {
        return tick == 0xA5A5A5A5u && sec == 0x5A5A5A5A && nsec == 0x5A5A5A5A && buffer[0] == '#';
    }
};

struct BadInputCase {
    const char *name;
    std::function<void()> check;
};

const BadInputCase kCases[] = {
    // ---------------------------------------------------------------- log
    {"LogMessageLevelsWithoutARing", [] {
         const auto before = all_log_counts();
         for (uint32_t level : {4u, 5u, 127u, 255u, 0x104u, 0xFFFFFFFFu})
             EXPECT_EQ(LogMessage(level, "x", 1), 0) << level;
         EXPECT_EQ(all_log_counts(), before) << "nothing stored, no notice";
     }},
    {"LogMessageHighBitsOfTheLevelIgnored", [] {
         EXPECT_EQ(LogMessage(0x101u, "abc", 3), 1);
         EXPECT_EQ(GetLogCount(1), 1u);
         EXPECT_EQ(GetLogCount(0x301u), 1u);
     }},
    {"LogMessageOversizedLengthsGiveTheNoticeAtLevelZero", [] {
         for (uint32_t length : {uint32_t{PLC_LOG_MAX_MESSAGE + 1}, 0x80000000u, 0xFFFFFFFFu}) {
             const uint32_t notices = GetLogCount(0);
             EXPECT_EQ(LogMessage(2, "short", length), 0) << length; // never read: refused first
             EXPECT_EQ(GetLogCount(0), notices + 1);
             EXPECT_EQ(GetLogCount(2), 0u);
         }
         LogOuts outs;
         EXPECT_EQ(GetLogMessage(0, 0, outs.buffer, sizeof outs.buffer, &outs.tick, &outs.sec, &outs.nsec), 32u);
         EXPECT_STREQ(outs.buffer, "Logging error : message too big");
     }},
    {"LogMessageNullText", [] {
         EXPECT_EQ(LogMessage(3, nullptr, 10), 0);
         EXPECT_EQ(GetLogCount(3), 0u);
         EXPECT_EQ(LogMessage(3, nullptr, 0), 1) << "an empty message needs no bytes";
         EXPECT_EQ(GetLogCount(3), 1u);
     }},
    {"GetLogCountLevelsWithoutARing", [] {
         ASSERT_EQ(LogMessage(0, "m", 1), 1);
         for (uint32_t level : {4u, 200u, 255u, 0x1FFu})
             EXPECT_EQ(GetLogCount(level), 0u) << level;
     }},
    {"GetLogMessageLevelsAndIndicesNotFoundLeaveTheOutputsAlone", [] {
         ASSERT_EQ(LogMessage(1, "hello", 5), 1);
         struct {
             uint32_t level, index;
         } rows[] = {{4, 0}, {255, 0}, {0x1FF, 0}, {1, 1}, {1, 0xFFFFFFFFu}, {2, 0}, {0x102, 0}};
         for (auto row : rows) {
             LogOuts outs;
             EXPECT_EQ(GetLogMessage(row.level, row.index, outs.buffer, sizeof outs.buffer, &outs.tick, &outs.sec,
                                     &outs.nsec),
                       0u)
                 << row.level << "/" << row.index;
             EXPECT_TRUE(outs.untouched()) << row.level << "/" << row.index;
         }
     }},
    {"GetLogMessageNullBufferAndOutputsAreSkipped", [] {
         ASSERT_EQ(LogMessage(1, "hello", 5), 1);
         LogOuts outs;
         EXPECT_EQ(GetLogMessage(1, 0, nullptr, 1000, &outs.tick, &outs.sec, &outs.nsec), 5u);
         EXPECT_NE(outs.tick, 0xA5A5A5A5u);
         EXPECT_EQ(GetLogMessage(1, 0, outs.buffer, sizeof outs.buffer, nullptr, nullptr, nullptr), 5u);
         EXPECT_EQ(std::string(outs.buffer, 5), "hello");
         LogOuts none;
         EXPECT_EQ(GetLogMessage(1, 0, none.buffer, 0, nullptr, nullptr, nullptr), 5u) << "full length, no copy";
         EXPECT_EQ(none.buffer[0], '#');
     }},
    // ----------------------------------------------------------- debugger
    {"RegisterDebugVariableIndicesOutOfRange", [] {
         const auto before = all_flags();
         const uint8_t force[sizeof(PLC_STRING)] = {1, 2, 3, 4, 5, 6, 7, 8};
         for (uint32_t index : {191u, 192u, 1000u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu}) {
             RegisterDebugVariable(index, nullptr);
             RegisterDebugVariable(index, force);
         }
         EXPECT_EQ(all_flags(), before) << "no variable watched or forced";
     }},
    {"RegisterDebugVariableNullForceOnlyWatches", [] {
         RegisterDebugVariable(28, nullptr);
         uint8_t flags = 0;
         UnpackVar(plc_descriptor_at(28), nullptr, &flags);
         EXPECT_EQ(flags & (PLC_FLAG_WATCH | PLC_FLAG_FORCE), PLC_FLAG_WATCH);
     }},
    {"IteratorsAndWalksIgnoreNullEntriesAndFunctions", [] {
         const auto before = all_flags();
         const uint32_t retained_before = retain_size;
         ResetDebugVariablesIterator(nullptr);
         DebugIterator(nullptr);
         RetainIterator(nullptr);
         RemindIterator(nullptr);
         GetRetainSizeIterator(nullptr);
         __for_each_variable_do(nullptr);
         const PLC_DESCRIPTOR no_cell = {nullptr, PLC_TYPE_DINT};
         PLC_DINT_CELL cell = {7, 0xFF};
         const PLC_DESCRIPTOR skip = {&cell, PLC_TYPE_SKIP}, beyond = {&cell, 200};
         for (const PLC_DESCRIPTOR *entry : {&no_cell, &skip, &beyond}) {
             ResetDebugVariablesIterator(entry);
             RetainIterator(entry);
             GetRetainSizeIterator(entry);
         }
         EXPECT_EQ(cell.value, 7);
         EXPECT_EQ(cell.flags, 0xFF) << "codes above 59 have no flags byte";
         EXPECT_EQ(all_flags(), before);
         EXPECT_EQ(retain_size, retained_before);
     }},
    {"UnpackVarNullEntryAndOutputs", [] {
         void *real = &real;
         uint8_t flags = 0xFF;
         EXPECT_EQ(UnpackVar(nullptr, &real, &flags), &real) << "returns the preset real address";
         EXPECT_EQ(flags, 0);
         EXPECT_EQ(UnpackVar(nullptr, nullptr, nullptr), nullptr);
         EXPECT_NE(UnpackVar(plc_descriptor_at(28), nullptr, nullptr), nullptr);
     }},
    {"GetDebugDataAndWaitDebugDataNullOutputs", [] {
         EXPECT_EQ(GetDebugData(nullptr, nullptr, nullptr), 1) << "no semaphore: the wait fails";
         EXPECT_EQ(WaitDebugData(nullptr), 1);
         debug_wait_sem = plat_sem_create(1);
         EXPECT_EQ(GetDebugData(nullptr, nullptr, nullptr), 0);
         plat_sem_release(debug_wait_sem);
         EXPECT_EQ(WaitDebugData(nullptr), 0);
         plat_sem_close(debug_wait_sem);
         debug_wait_sem = nullptr;
     }},
    {"SuspendDebugAnyArgument", [] {
         // Stopped: no section to take, which is reported; the switch is
         // still made as asked.
         EXPECT_EQ(suspendDebug(INT_MIN), 1);
         EXPECT_EQ(__DEBUG, 0);
         EXPECT_EQ(suspendDebug(0), 1);
         EXPECT_EQ(__DEBUG, 1);
         resumeDebug();
     }},
    // ------------------------------------------------------- runtime core
    {"CompareExchangesOnNullTargets", [] {
         EXPECT_EQ(AtomicCompareExchange(nullptr, 0, 1), 0u);
         EXPECT_EQ(AtomicCompareExchange64(nullptr, 0, 1), 0u);
     }},
    {"GetTimeNullOutputStillReads", [] {
         sim_clock_set_ns(1700000042LL * 1000000000LL + 7000000);
         PLC_GetTime(nullptr);
         EXPECT_EQ(timetmp.time, 1700000042);
         EXPECT_EQ(timetmp.millitm, 7);
     }},
    {"AlignTickExtremesBeforeCalibrationDoNothing", [] {
         for (int ratio : {0, 100, INT_MAX})
             align_tick(ratio);
         EXPECT_FALSE(sim_timer_arming(PLC_timer).armed);
     }},
    // ------------------------------------------------------------- retain
    {"CrcNullDataContinuesUnchanged", [] {
         EXPECT_EQ(GenerateCRC32Sum(nullptr, 100, 0x12345678u), 0x12345678u);
         EXPECT_EQ(GenerateCRC32Sum("abc", 0, 0x12345678u), 0x12345678u);
     }},
    {"RetainFileChecksNullArguments", [] {
         EXPECT_EQ(CheckRetainFile(nullptr), 0);
         EXPECT_EQ(retain_buffer, nullptr);
         EXPECT_EQ(CheckFileCRC(nullptr), 0);
         EXPECT_EQ(CheckFilehash(), 0) << "no open file";
     }},
    {"RemindOutsideTheValueAreaOrWithoutDestination", [] {
         retain_files::ScratchDirectory scratch;
         ASSERT_TRUE(scratch.enter());
         retain_compute_header(20, nullptr);
         retain_files::write_file(rb_file, retain_files::make_file(20, {}, retain_files::Bytes(20, 0x42)));
         ASSERT_EQ(CheckRetainBuffer(), 1);
         uint8_t value[200];
         std::memset(value, 0x11, sizeof value);
         for (uint32_t offset : {20u, 19u + 0u, 0xFFFFFFF0u, 0xFFFFFFFFu})
             Remind(offset, offset == 19 ? 2 : 1, value);
         Remind(0, 0xFFFFFFFFu, value);
         Remind(0, 1, nullptr);
         EXPECT_EQ(value[0], 0x11) << "values not wholly inside the area keep their contents";
         Remind(19, 1, value);
         EXPECT_EQ(value[0], 0x42);
         retain_reset_state();
         CleanupRetain();
         scratch.leave();
     }},
    {"RetainOutsideTheFileOrWithoutValueFailsTheSave", [] {
         retain_files::ScratchDirectory scratch;
         ASSERT_TRUE(scratch.enter());
         retain_reset_state();
         retain_compute_header(2, nullptr);
         PLC_shutdown = 1;
         uint8_t v = 5;
         InValidateRetainBuffer();
         Retain(0, 1, nullptr);
         Retain(0xFFFFFFF0u, 0x100, &v);
         Retain(0, 1, &v);
         Retain(1, 1, &v);
         ValidateRetainBuffer();
         // A complete save follows; the failed one is not moved to the backup.
         InValidateRetainBuffer();
         Retain(0, 1, &v);
         Retain(1, 1, &v);
         ValidateRetainBuffer();
         PLC_shutdown = 0;
         EXPECT_EQ(retain_files::read_file(rb_file), retain_files::make_file(2, {}, {5, 5}));
         EXPECT_FALSE(std::filesystem::exists(rb_file_bckp));
         retain_reset_state();
         CleanupRetain();
         scratch.leave();
     }},
    {"PlcIdTexts", [] {
         struct {
             const char *text;
             std::vector<uint8_t> bytes;
         } rows[] = {
             {nullptr, {}},           {"", {}},          {"0A1b", {0x0A, 0x1B}}, {"0A1b5", {0x0A, 0x1B}},
             {"7", {}},               {"zz", {0x00}},    {"g0", {0x00}},         {"0g", {0x00}},
             {"ZZ0a", {0x00, 0x0A}},  {"-1", {0xFF}},    {" 1", {0x01}},         {"ff\x01\x02", {0xFF, 0x00}},
         };
         // Each pair is scanned as "%02X" scans it (the stored identifier
         // bytes depend on it): an odd last digit is ignored, a pair without
         // a digit gives 0, a sign is taken ("-1" is 0xFF).
         for (const auto &row : rows) {
             PLC_ID = row.text;
             InitRetain();
             SCOPED_TRACE(row.text ? row.text : "(null)");
             ASSERT_EQ(retain_info.id_length, row.bytes.size());
             EXPECT_EQ(retain_info.values_offset, row.bytes.size() + 8);
             ASSERT_NE(retain_info.id_bytes, nullptr);
             EXPECT_EQ(std::vector<uint8_t>(retain_info.id_bytes, retain_info.id_bytes + retain_info.id_length),
                       row.bytes);
             CleanupRetain();
         }
         std::string long_id(4001, 'A');
         PLC_ID = long_id.c_str();
         InitRetain();
         EXPECT_EQ(retain_info.id_length, 2000u);
         EXPECT_EQ(retain_info.id_bytes[1999], 0xAA);
         CleanupRetain();
         PLC_ID = nullptr;
     }},
    // -------------------------------------------- application and Python
    {"BlocksAndProgramIgnoreNullInstances", [] {
         QUORVALIN_init__(nullptr, 1);
         QUORVALIN_body__(nullptr);
         LOGGER_init__(nullptr, 1);
         LOGGER_body__(nullptr);
         PYTHON_EVAL_init__(nullptr, 1);
         PYTHON_EVAL_body__(nullptr);
         PYTHON_POLL_init__(nullptr, 0);
         PYTHON_POLL_body__(nullptr);
         PYTHON_GEAR_init__(nullptr, 0);
         PYTHON_GEAR_body__(nullptr);
         __PythonEvalFB(0, nullptr);
         __PythonEvalFB(1, nullptr);
         EXPECT_EQ(all_log_counts(), std::vector<uint32_t>(PLC_LOG_LEVELS, 0));
     }},
    {"LoggerSeverityBeyondTheLevels", [] {
         LOGGER logger;
         LOGGER_init__(&logger, 0);
         logger.TEXT.value.len = 3;
         std::memcpy(logger.TEXT.value.body, "abc", 3);
         for (int32_t severity : {4, 255, 300, -1}) { // low 8 bits: 4, 255, 44, 255
             logger.SEVERITY.value = severity;
             logger.TRIGGER.value = 0;
             LOGGER_body__(&logger);
             logger.TRIGGER.value = 1;
             LOGGER_body__(&logger);
         }
         EXPECT_EQ(all_log_counts(), std::vector<uint32_t>(PLC_LOG_LEVELS, 0));
         logger.SEVERITY.value = 257; // level 1
         logger.TRIGGER.value = 0;
         LOGGER_body__(&logger);
         logger.TRIGGER.value = 1;
         LOGGER_body__(&logger);
         EXPECT_EQ(GetLogCount(1), 1u);
     }},
    {"PythonIteratorNullAnswerAndIdBeforeStart", [] {
         EXPECT_EQ(PythonIterator(nullptr, nullptr), nullptr) << "no exchange: the wait fails at once";
     }},
};

void PrintTo(const BadInputCase &c, std::ostream *out) { *out << c.name; }

class BadInput : public ::testing::TestWithParam<BadInputCase> {
protected:
    void SetUp() override
    {
        reset_module_state();
        ResetLogCount();
        config_init__();
    }
    void TearDown() override
    {
        ResetDebugVariables();
        ResetLogCount();
        reset_module_state();
    }
};

TEST_P(BadInput, HasItsDocumentedResult) { GetParam().check(); }

INSTANTIATE_TEST_SUITE_P(EveryCall, BadInput, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<BadInputCase> &info) { return std::string(info.param.name); });

} // namespace
