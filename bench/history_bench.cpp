// SPDX-License-Identifier: Apache-2.0
// history_bench.cpp - what the lasting history costs and gives:
//   - recording rate: HistoryStore::write of batches of 1000 samples over
//     191 series (points and their summaries, one synced transaction a
//     batch) against bare SQLite inserts of the same batches into a table of
//     (series, t, v), same journal and sync settings;
//   - a week's query: one variable recorded at one point a second for seven
//     days, summarised into 1920 buckets (one a pixel of a wide screen),
//     p50 and max of repeated queries;
//   - the cycle's lateness p99 with all 191 variables recorded against
//     none (the real module in a Session, all 191 watched in both; the two
//     kinds of phase alternate);
//   - the host's CPU per 1000 recorded changes a second: the recorder fed
//     synthetic buffers with 1000 changes a second, against the same feed
//     inside the deadband (no change to record).
// Writes one JSON object (bench/run turns it into table rows).
//   bench_history MODULE_PATH SECONDS_PER_PHASE OUTPUT.json
#include "host/session/history_recorder.h"
#include "host/session/history_store.h"
#include "host/session/session.h"
#include "bench/buffer_lateness.h"

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace plc_host;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double percentile(std::vector<double> samples, double p)
{
    if (samples.empty())
        return 0;
    std::sort(samples.begin(), samples.end());
    return samples[std::min(samples.size() - 1, static_cast<std::size_t>(p / 100.0 * samples.size()))];
}

double process_cpu_seconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double now_unix()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::vector<StoredSample> batch_at(double &t, std::size_t size)
{
    std::vector<StoredSample> batch;
    for (std::size_t i = 0; i < size; ++i, t += 0.001)
        batch.push_back({static_cast<uint32_t>(i % 191), t, static_cast<double>(i)});
    return batch;
}

nlohmann::json recording_rate(const std::filesystem::path &dir, int batches)
{
    std::vector<std::string> names;
    for (int i = 0; i < 191; ++i)
        names.push_back("V" + std::to_string(i));
    HistoryStore::Options o;
    o.path = (dir / "rate.sqlite").string();
    HistoryStore store(o, nullptr);
    store.record_series(names);
    double t = now_unix();
    auto start = Clock::now();
    for (int b = 0; b < batches; ++b)
        store.write(batch_at(t, 1000), {});
    const double ours = 1000.0 * batches / seconds_since(start);

    sqlite3 *db = nullptr;
    sqlite3_open((dir / "bare.sqlite").c_str(), &db);
    sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; CREATE TABLE p(series INTEGER, t REAL, v REAL)",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt *insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO p VALUES(?, ?, ?)", -1, &insert, nullptr);
    start = Clock::now();
    for (int b = 0; b < batches; ++b) {
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        for (const StoredSample &s : batch_at(t, 1000)) {
            sqlite3_reset(insert);
            sqlite3_bind_int64(insert, 1, s.series);
            sqlite3_bind_double(insert, 2, s.time);
            sqlite3_bind_double(insert, 3, s.value);
            sqlite3_step(insert);
        }
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    }
    const double bare = 1000.0 * batches / seconds_since(start);
    sqlite3_finalize(insert);
    sqlite3_close(db);
    return {{"ours_per_s", ours}, {"bare_per_s", bare}, {"batch", 1000}, {"batches", batches}};
}

nlohmann::json week_query(const std::filesystem::path &dir, int repeats)
{
    HistoryStore::Options o;
    o.path = (dir / "week.sqlite").string();
    HistoryStore store(o, nullptr);
    store.record_series({"LEVEL"});
    const double end = std::floor(now_unix());
    const double start_t = end - 7 * 86400.0;
    std::vector<StoredSample> batch;
    for (double t = start_t; t < end; t += 1) {
        batch.push_back({0, t, std::sin(t / 3600) * 1000});
        if (batch.size() == 20000) {
            store.write(batch, {});
            batch.clear();
        }
    }
    store.write(batch, {});
    std::vector<double> ms;
    std::size_t buckets = 0;
    for (int i = 0; i < repeats; ++i) {
        const auto begin = Clock::now();
        buckets = store.summary("LEVEL", start_t, end, 1920).size();
        ms.push_back(seconds_since(begin) * 1e3);
    }
    return {{"p50_ms", percentile(ms, 50)}, {"max_ms", percentile(ms, 100)}, {"buckets", buckets},
            {"points", 7 * 86400}};
}

std::vector<double> lateness_phase(const std::string &module, const std::filesystem::path &dir, bool record,
                                   double seconds, uint64_t *points)
{
    SessionConfig config;
    config.module_path = module;
    config.retain_dir = (dir / (record ? "recorded" : "plain")).string();
    config.cold = true;
    config.notice = [](const std::string &m) { std::fprintf(stderr, "session: %s\n", m.c_str()); };
    std::vector<std::pair<std::string, double>> all;
    {
        Session probe(config);
        for (const Variable *v : probe.all_variables())
            if (v->kind != ValueKind::String)
                all.emplace_back(v->name, 0);
    }
    if (record)
        config.record = all;
    Session session(config);
    const auto lease = session.open_lease("bench");
    for (const Variable *v : session.all_variables())
        lease->watch(*v);
    session.start();
    session.apply(ChangeKind::Force, session.parse_changes({{"HIGH_REQUEST", "TRUE"}}), "bench"); // a ramp
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto late = plc_host::bench::buffer_lateness_us(session, seconds).late_us;
    std::this_thread::sleep_for(std::chrono::milliseconds(1200)); // the last batch written
    if (points && session.recorder())
        *points += session.recorder()->status()["points_written"].get<uint64_t>();
    session.stop();
    return late;
}

// The recorder alone, fed 20 variables at 50 buffers a second: each a
// change (1000 changes a second) or all inside the deadband.
double recorder_cpu_seconds(const std::filesystem::path &dir, bool changing, double seconds)
{
    std::vector<Variable> variables;
    for (uint32_t i = 0; i < 20; ++i)
        variables.push_back({i, "V" + std::to_string(i), 4, ValueKind::Dint});
    const VariableList list = VariableList::from(variables);
    HistoryRecorder::Config config;
    config.store.path = (dir / (changing ? "cpu_changes.sqlite" : "cpu_flat.sqlite")).string();
    ValueSnapshot snapshot;
    snapshot.layout_version = 1;
    for (uint32_t i = 0; i < 20; ++i) {
        config.record.push_back({list.at(i), 0.5});
        snapshot.layout.push_back(list.at(i));
        snapshot.values.emplace_back(std::in_place_type<int64_t>, 0);
    }
    HistoryRecorder recorder(config, nullptr, nullptr);
    const double cpu_before = process_cpu_seconds();
    const auto start = Clock::now();
    for (int64_t n = 0; seconds_since(start) < seconds; ++n) {
        snapshot.host_time = now_unix();
        for (auto &v : snapshot.values)
            std::get<int64_t>(v) = changing ? n : 0;
        recorder.observe(snapshot);
        std::this_thread::sleep_until(start + std::chrono::milliseconds(20 * (n + 1)));
    }
    recorder.flush();
    return process_cpu_seconds() - cpu_before;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s MODULE_PATH SECONDS_PER_PHASE OUTPUT.json\n", argv[0]);
        return 2;
    }
    const std::string module = std::filesystem::absolute(argv[1]).string();
    const double seconds = std::max(0.5, std::atof(argv[2]));
    const std::string output = std::filesystem::absolute(argv[3]).string();
    const bool quick = std::getenv("PLC_BENCH_QUICK") != nullptr;
    const auto dir = std::filesystem::temp_directory_path() / ("plc_history_bench_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);

    nlohmann::json result;
    result["recording"] = recording_rate(dir, quick ? 5 : 200);
    result["week"] = week_query(dir, quick ? 2 : 20);
    std::vector<double> none, recorded;
    uint64_t points = 0;
    constexpr int kRounds = 4; // alternating, so that a change of the machine's load falls on both
    for (int round = 0; round < kRounds; ++round) {
        for (double late : lateness_phase(module, dir, false, seconds / kRounds, nullptr))
            none.push_back(late);
        for (double late : lateness_phase(module, dir, true, seconds / kRounds, &points))
            recorded.push_back(late);
    }
    result["lateness"] = {{"none_p99_us", percentile(none, 99)}, {"recorded_p99_us", percentile(recorded, 99)},
                          {"none_p50_us", percentile(none, 50)}, {"recorded_p50_us", percentile(recorded, 50)},
                          {"recorded_points", points}};
    const double flat = recorder_cpu_seconds(dir, false, seconds);
    const double changes = recorder_cpu_seconds(dir, true, seconds);
    result["cpu"] = {{"flat_ms_per_s", 1000 * flat / seconds}, {"changes_ms_per_s", 1000 * changes / seconds},
                     {"ms_per_s_per_1000_changes", 1000 * (changes - flat) / seconds}};
    std::ofstream(output) << result.dump(2) << "\n";
    std::filesystem::remove_all(dir);
    std::printf("%s\n", result.dump(2).c_str());
    return 0;
}
