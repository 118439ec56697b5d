// SPDX-License-Identifier: Apache-2.0
// program_record.cpp - reading and writing the slot's record
// (program_record.h).
#include "host/program/program_record.h"

#include "host/program/program_store.h"
#include "host/os/local_time.h"

#include <nlohmann/json.hpp>

#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace plc_host {

namespace fs = std::filesystem;

namespace {

// A record is a few hundred bytes; anything far larger is not one.
constexpr std::uintmax_t kLargestRecord = 64u << 10;

} // namespace

fs::path program_record_path(const fs::path &retain_dir) { return retain_dir / "programs" / "current.json"; }

std::optional<ProgramRecord> read_program_record(const fs::path &retain_dir)
{
    const fs::path path = program_record_path(retain_dir);
    std::error_code ec;
    // symlink_status does not follow links, so a link in the record's place is refused as not
    // regular. An error other than a missing file also ends in a throw and is not mistaken for
    // having no record.
    const fs::file_status status = fs::symlink_status(path, ec);
    if (status.type() == fs::file_type::not_found)
        return std::nullopt;
    if (status.type() != fs::file_type::regular)
        throw std::runtime_error(path.string() + " is not a regular file");
    // When the size cannot be read, file_size returns the largest uintmax_t, which this comparison
    // refuses too.
    if (fs::file_size(path, ec) > kLargestRecord)
        throw std::runtime_error(path.string() + " is too large to be a program record");
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    // Catches a file that did not open; an empty one passes here and fails in the parse.
    if (!in)
        throw std::runtime_error("cannot read " + path.string());
    try {
        const nlohmann::json json = nlohmann::json::parse(text.str());
        ProgramRecord record;
        // The key must be there but may be null, which stands for the installed program; at()
        // throws when it is missing.
        if (!json.at("entry").is_null())
            record.entry = json.at("entry").get<unsigned>();
        record.name = json.at("name").get<std::string>();
        record.sha256 = json.at("sha256").get<std::string>();
        record.size = json.at("size").get<uint64_t>();
        record.time = json.at("time").get<double>();
        record.owner = json.at("owner").get<std::string>();
        record.how = json.at("how").get<std::string>();
        // Absent and null both mean that no swap is under way.
        if (json.contains("swap_to") && !json.at("swap_to").is_null())
            record.swap_to = json.at("swap_to").get<unsigned>();
        if (json.contains("retain_entry") && !json.at("retain_entry").is_null())
            record.retain_entry = json.at("retain_entry").get<unsigned>();
        return record;
    } catch (const nlohmann::json::exception &) {
        throw std::runtime_error(path.string() + " is not a program record");
    }
}

void write_program_record(const fs::path &retain_dir, const ProgramRecord &record)
{
    // A missing entry is written as an explicit null because the reader insists on the key, while
    // the two swap fields are left out when unset.
    nlohmann::json json = {{"entry", record.entry ? nlohmann::json(*record.entry) : nlohmann::json(nullptr)},
                                 {"name", record.name},
                                 {"sha256", record.sha256},
                                 {"size", record.size},
                                 {"time", record.time},
                                 {"owner", record.owner},
                                 {"how", record.how}};
    if (record.swap_to)
        json["swap_to"] = *record.swap_to;
    if (record.retain_entry)
        json["retain_entry"] = *record.retain_entry;
    const fs::path path = program_record_path(retain_dir);
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    // Names come from clients and may hold invalid UTF-8, on which dump would throw by default;
    // the replace handler substitutes those bytes so the record still gets written.
    ProgramStore::write_durably(path, json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
}

std::string describe_program_record(const ProgramRecord &record)
{
    std::string text = record.entry ? "programs/" + std::to_string(*record.entry) + " " : "installed ";
    text += record.name;
    if (!record.sha256.empty())
        text += " (sha256 " + record.sha256.substr(0, 4) + "…)";
    if (!record.how.empty())
        text += ", " + record.how + " " + local_time_text(record.time, "%Y-%m-%d %H:%M") + " by " + record.owner;
    return text;
}

std::string shown_file_name(const std::string &given)
{
    std::string name = given;
    // Both separators count, whatever the client's system: "C:\build\pump.so" and "/build/pump.so"
    // both give "pump.so".
    const std::size_t slash = name.find_last_of("/\\");
    if (slash != std::string::npos)
        name.erase(0, slash + 1);
    if (name.size() > 128)
        name.resize(128);
    // The cast keeps UTF-8 bytes from 0x80 up: as a signed char they would be negative, compare
    // below 0x20 and turn into question marks.
    for (char &c : name)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = '?';
    return name;
}

} // namespace plc_host
