// SPDX-License-Identifier: Apache-2.0
// program_store.cpp - the numbered program folders in programs/ and the
// durable writes that fill them (program_store.h).
#include "host/program/program_store.h"

#include "host/os/module_library.h"
#include "host/session/retain_probe.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <system_error>

#ifdef _WIN32
#include <io.h>
#else
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#endif
#include <cstdlib>
#include <string_view>

namespace plc_host {

namespace fs = std::filesystem;

namespace {

// The leading dot keeps these folders out of entries(): entry_number() takes digits only, so a
// half-filled or half-deleted folder never counts as a program. The clean-up code finds them again
// by the prefix.
constexpr const char *kIncomingPrefix = ".incoming-";
constexpr const char *kRemovingPrefix = ".removing-";

// The order matters: fflush hands the stdio buffer to the system, and only then can the system be
// asked to put the file's data on the disk.
void sync_file(std::FILE *file)
{
    std::fflush(file);
#ifdef _WIN32
    _commit(_fileno(file));
#else
    fsync(fileno(file));
#endif
}

// The folder's entries reach the disk too (a rename is durable only then).
void sync_directory([[maybe_unused]] const fs::path &dir)
{
#ifndef _WIN32
    // A folder that cannot be opened is passed over without an error, so callers carry on either
    // way.
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
#endif
}

void fail(const std::string &what, const std::error_code &ec)
{
    throw std::runtime_error(what + (ec ? ": " + ec.message() : ""));
}

// Reads a folder name as an entry number: "12" gives 12, while "12a" and ".incoming-1" give
// nullopt. The limit of nine digits keeps the value at 999999999 or less, which fits a 32-bit
// unsigned, so neither stoul nor the cast can overflow.
std::optional<unsigned> entry_number(const fs::path &path)
{
    const std::string name = path.filename().string();
    if (name.empty() || name.size() > 9 || !std::all_of(name.begin(), name.end(), [](char c) {
            return c >= '0' && c <= '9';
        }))
        return std::nullopt;
    return static_cast<unsigned>(std::stoul(name));
}

// Ends a write through a temporary file: synced, closed and renamed over
// `to` when everything written went well, else removed (the old file
// stays whole).
void commit_temporary(std::FILE *out, bool ok, const fs::path &temporary, const fs::path &to)
{
    // Synced before the rename, or a power cut could leave the final name on a file whose contents
    // never reached the disk.
    sync_file(out);
    // fclose stands left of && so that it runs even when ok is already false; otherwise a failed
    // write would leak the handle. An error reported only on closing also turns ok false.
    ok = std::fclose(out) == 0 && ok;
    std::error_code ec;
    if (ok)
        fs::rename(temporary, to, ec);
    if (!ok || ec) {
        fs::remove(temporary, ec);
        throw std::runtime_error("cannot write " + to.string());
    }
}

// Copies one file over another through a synced temporary file.
void copy_durably(const fs::path &from, const fs::path &to)
{
    std::ifstream in(from, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + from.string());
    // The temporary file sits beside its target, so the rename stays inside one file system and
    // can replace the old file in one step.
    fs::path temporary = to;
    temporary += ".tmp";
    std::FILE *out = std::fopen(temporary.string().c_str(), "wb");
    if (!out)
        throw std::runtime_error("cannot write " + temporary.string());
    char chunk[65536];
    bool ok = true;
    // A short last read makes the stream false but still sets gcount, hence the second test. A
    // file of 70000 bytes gives 65536, then 4464, then 0, which ends the loop.
    while (ok && (in.read(chunk, sizeof chunk) || in.gcount() > 0))
        ok = std::fwrite(chunk, 1, static_cast<std::size_t>(in.gcount()), out) == static_cast<std::size_t>(in.gcount());
    // The loop ends the same way at the end of the file and on a read error; bad() tells them
    // apart, so a partly read source does not replace the target.
    ok = ok && !in.bad();
    commit_temporary(out, ok, temporary, to);
}

// Makes `to` hold what `from` holds for one retain file name.
void mirror_retain_file(const fs::path &from_dir, const fs::path &to_dir, const char *name)
{
    std::error_code ec;
    if (fs::is_regular_file(from_dir / name, ec))
        copy_durably(from_dir / name, to_dir / name);
    else
        fs::remove(to_dir / name, ec);
}

} // namespace

void crash_point(const char *step)
{
    // STEP, or STEP#N: the N-th time the step is reached.
    const char *wanted = std::getenv("PLC_HOST_CRASH_AT");
    if (!wanted)
        return;
    const std::string_view text(wanted);
    // Without a '#', find gives npos and substr(0, npos) is the whole text, so a plain STEP
    // compares as it stands.
    const std::size_t mark = text.find('#');
    if (text.substr(0, mark) != step)
        return;
    // Shared by all calls and counted only once the step name has matched. With
    // "entry-renamed-away#2" the first removal makes it 1 and returns; the second makes it 2 and
    // ends the process.
    static std::atomic<unsigned> reached{0};
    const unsigned nth = mark == std::string_view::npos ? 1u : static_cast<unsigned>(std::atoi(wanted + mark + 1));
    if (++reached < nth)
        return;
#ifdef _WIN32
    std::_Exit(137);
#else
    std::raise(SIGKILL);
#endif
}

ProgramStore::ProgramStore(fs::path root, std::size_t keep) : root_(std::move(root)), dir_(root_ / "programs"), keep_(keep)
{
}

std::string ProgramStore::module_file_name() { return module_library::kModuleFileName; }

fs::path ProgramStore::new_incoming()
{
    // Held for the whole call: it guards next_incoming_ and the sweep that depends on it. The
    // sweep runs only while the counter is 0, since later it would delete folders that other
    // uploads are still filling.
    std::lock_guard lock(incoming_mutex_);
    std::error_code ec;
    fs::create_directories(dir_, ec);
    if (ec)
        fail("cannot create " + dir_.string(), ec);
    // Left-overs of an earlier run of the host are removed first.
    for (const auto &item : fs::directory_iterator(dir_, ec))
        if (item.path().filename().string().starts_with(kIncomingPrefix) && next_incoming_ == 0)
            fs::remove_all(item.path(), ec);
    // create_directory returns false without an error when the folder already exists; the loop
    // then tries the next number. A real error throws instead of looping forever.
    for (;;) {
        const fs::path incoming = dir_ / (kIncomingPrefix + std::to_string(++next_incoming_));
        if (fs::create_directory(incoming, ec))
            return incoming;
        if (ec)
            fail("cannot create " + incoming.string(), ec);
    }
}

void ProgramStore::write_file(const fs::path &incoming, const std::string &name, const std::string &bytes)
{
    const fs::path temporary = incoming / (name + ".part");
    std::FILE *out = std::fopen(temporary.string().c_str(), "wb");
    if (!out)
        throw std::runtime_error("cannot write " + temporary.string());
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
    // Only the file is synced here; the folder holding its name is synced once for all files, in
    // commit().
    sync_file(out);
    ok = std::fclose(out) == 0 && ok;
    std::error_code ec;
    if (ok)
        fs::rename(temporary, incoming / name, ec);
    if (!ok || ec)
        throw std::runtime_error("cannot write " + (incoming / name).string());
}

void ProgramStore::copy_file(const fs::path &incoming, const std::string &name, const fs::path &from)
{
    std::error_code ec;
    if (!fs::is_regular_file(from, ec))
        throw std::runtime_error("cannot read " + from.string() + ": not a regular file");
    // If the size cannot be read, file_size returns the largest uintmax_t, so that case is refused
    // here too.
    if (fs::file_size(from, ec) > kMaxProgramFile)
        throw std::runtime_error(from.string() + " is larger than 64 MiB");
    copy_durably(from, incoming / name);
}

void ProgramStore::write_durably(const fs::path &path, const std::string &bytes)
{
    fs::path temporary = path;
    temporary += ".tmp"; // appended to the path itself: a string round trip would garble other letters on Windows
    std::FILE *out = std::fopen(temporary.string().c_str(), "wb");
    if (!out)
        throw std::runtime_error("cannot write " + temporary.string());
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
    commit_temporary(out, ok, temporary, path);
    // commit_temporary() syncs the data but not the rename, which lasts through a power cut only
    // once the parent folder is synced.
    sync_directory(path.parent_path());
}

void ProgramStore::discard(const fs::path &incoming)
{
    std::error_code ec;
    fs::remove_all(incoming, ec);
}

unsigned ProgramStore::commit(const fs::path &incoming)
{
    // The new number is one above the highest, and gaps are not filled: 3, 4 and 7 give 8. prune()
    // relies on this to take lower numbers as older.
    const auto all = entries();
    const unsigned number = all.empty() ? 1 : all.back() + 1;
    std::error_code ec;
    // The folder's own names go to the disk before it gets its number, so a numbered entry does
    // not appear with files missing after a cut. The sync of dir_ below then makes the number
    // itself durable.
    sync_directory(incoming);
    fs::rename(incoming, entry_path(number), ec);
    if (ec)
        fail("cannot keep the program in " + entry_path(number).string(), ec);
    sync_directory(dir_);
    return number;
}

void ProgramStore::prune(const std::vector<unsigned> &spare)
{
    // Ascending, so the oldest go first. Spared entries still count towards the bound: with keep_
    // 3, entries 1 to 5 and 1 spared, 2 and 3 are removed and 1, 4 and 5 stay. If too many are
    // spared, more than keep_ remain.
    auto all = entries();
    std::size_t kept = all.size();
    for (unsigned entry : all) {
        if (kept <= keep_)
            break;
        if (std::find(spare.begin(), spare.end(), entry) != spare.end())
            continue;
        remove_entry(entry);
        --kept;
    }
}

void ProgramStore::remove_entry(unsigned entry)
{
    // Renamed away first: a cut while removing leaves a leftover that the
    // next start removes, never an entry holding part of a program.
    const fs::path away = dir_ / (kRemovingPrefix + std::to_string(entry));
    std::error_code ec;
    // A leftover with the same number would block the rename, as a folder cannot be renamed over
    // one that has contents.
    fs::remove_all(away, ec);
    fs::rename(entry_path(entry), away, ec);
    if (ec)
        return;
    // The rename must be on the disk before deleting starts, or a cut could bring the numbered
    // name back with some files gone.
    sync_directory(dir_);
    crash_point("entry-renamed-away");
    fs::remove_all(away, ec);
}

std::vector<std::string> ProgramStore::clean_leftovers()
{
    std::vector<std::string> removed;
    std::error_code ec;
    for (const auto &item : fs::directory_iterator(dir_, ec)) {
        const std::string name = item.path().filename().string();
        if (name.starts_with(kIncomingPrefix) || name.starts_with(kRemovingPrefix) || name.ends_with(".tmp")) {
            // Kept apart from ec, which belongs to the directory walk; one folder that resists
            // removal does not stop the others.
            std::error_code removing;
            fs::remove_all(item.path(), removing);
            removed.push_back(name);
        }
    }
    return removed;
}

fs::path ProgramStore::entry_path(unsigned entry) const { return dir_ / std::to_string(entry); }

ProgramFiles ProgramStore::files(unsigned entry) const
{
    const fs::path dir = entry_path(entry);
    std::error_code ec;
    ProgramFiles files;
    // Set without looking at the disk, unlike the two optional files, whose paths stay empty when
    // they are absent.
    files.module = (dir / module_file_name()).string();
    if (fs::exists(dir / kVariablesName, ec))
        files.variables = (dir / kVariablesName).string();
    if (fs::exists(dir / kMapName, ec))
        files.modbus_map = (dir / kMapName).string();
    return files;
}

std::vector<unsigned> ProgramStore::entries() const
{
    std::vector<unsigned> found;
    std::error_code ec;
    for (const auto &item : fs::directory_iterator(dir_, ec))
        if (const auto number = entry_number(item.path()); number && item.is_directory(ec))
            found.push_back(*number);
    // Directory order is unspecified; commit() and prune() both need the highest number last.
    // Sorting numbers, not names, puts 9 before 10.
    std::sort(found.begin(), found.end());
    return found;
}

void ProgramStore::write_about(unsigned entry, const EntryAbout &about) const
{
    const nlohmann::json json = {{"name", about.name}, {"sha256", about.sha256}, {"size", about.size},
                                 {"time", about.time}, {"owner", about.owner}};
    // With the replace handler, bytes that are not valid UTF-8 become the replacement character;
    // by default dump would throw on such a name.
    write_durably(entry_path(entry) / "about.json", json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::optional<EntryAbout> ProgramStore::about(unsigned entry) const
{
    const fs::path path = entry_path(entry) / "about.json";
    std::error_code ec;
    if (!fs::is_regular_file(path, ec) || fs::file_size(path, ec) > 65536)
        return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    // With exceptions switched off, broken JSON comes back as a discarded value, tested next.
    const nlohmann::json json = nlohmann::json::parse(in, nullptr, false);
    if (json.is_discarded() || !json.is_object())
        return std::nullopt;
    // at() throws for a missing key and get() for a wrong type, so one bad field makes the whole
    // record nullopt rather than half filled.
    try {
        return EntryAbout{json.at("name").get<std::string>(), json.at("sha256").get<std::string>(),
                          json.at("size").get<uint64_t>(), json.at("time").get<double>(),
                          json.at("owner").get<std::string>()};
    } catch (const nlohmann::json::exception &) {
        return std::nullopt;
    }
}

void ProgramStore::save_retain(unsigned entry) const
{
    for (const char *name : {kRetainPrimary, kRetainBackup})
        mirror_retain_file(root_, entry_path(entry), name);
}

void ProgramStore::restore_retain(unsigned entry) const
{
    // The backup first: a cut between the two leaves a pair that the
    // start-up check reads as the older program's state.
    for (const char *name : {kRetainBackup, kRetainPrimary})
        mirror_retain_file(entry_path(entry), root_, name);
    // One sync after both files covers the renames and any removal in the retain directory.
    sync_directory(root_);
}

} // namespace plc_host
