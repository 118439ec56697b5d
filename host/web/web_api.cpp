// SPDX-License-Identifier: Apache-2.0
// web_api.cpp - the JSON endpoints of the web panel: reading variables,
// values, history, log and statistics, and changing watches and forces.
#include "host/web/web_api.h"

#include "host/session/history_recorder.h"
#include "host/web/http_status.h"
#include "host/web/web_alarms.h"
#include "host/web/web_push.h"

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>

namespace plc_host::web {
namespace {

using nlohmann::json;

// Counts non-empty pairs, repeats of a name included; parse_query() ignores whatever follows the
// last one counted.
constexpr std::size_t kMaxQueryParameters = 16;
// Bounds two separate things: the names listed in one /api/values query and the entries of one
// change set.
constexpr std::size_t kMaxNamesPerRequest = 256;
constexpr std::size_t kLogDefaultCount = 200;
constexpr std::size_t kLogMaxCount = 1000;

// A client's failure: the status and message of the answer.
struct BadRequest : std::runtime_error {
    // Thrown by the helpers below at any depth and turned into an answer by the catch at the end
    // of get(), post() and stream_history(), so a helper needs no error return of its own.
    BadRequest(int status, const std::string &message) : std::runtime_error(message), status(status) {}
    int status;
};

// Compact output on one line. With the replace handler, bytes that are not valid UTF-8, as a
// STRING value or a log text may hold, come out as U+FFFD; the default handler would throw and
// lose the whole answer.
std::string dumped(const json &body) { return body.dump(-1, ' ', false, json::error_handler_t::replace); }

// Returns 0 to 15, or -1 for any other character, which url_decoded() relies on to recognise a
// malformed escape.
int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// '+' is a space and %XX a byte; a malformed escape is kept as it is.
std::string url_decoded(std::string_view text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            // Both digits are checked before either is used, so "%2C" gives 2 * 16 + 12 = 44, a
            // comma, while "%zz" and a cut-off "%2" at the end pass through character by
            // character.
            out += ' ';
        } else if (text[i] == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 &&
                   hex_digit(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// A missing parameter gives the fallback, but one that is present must be entirely a number: "",
// "12x" and " 5" are all refused with 400. For the unsigned types used here from_chars takes no
// minus sign, so "-1" is refused and does not wrap to a huge value.
template <typename Number>
Number number_parameter(const std::map<std::string, std::string> &query, const std::string &name, Number fallback,
                        Number max = std::numeric_limits<Number>::max())
{
    const auto it = query.find(name);
    if (it == query.end())
        return fallback;
    Number value{};
    const std::string &text = it->second;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The end check catches trailing text, which from_chars itself accepts; the error check also
    // covers a number too large for the type. The comparison with max then applies the caller's
    // tighter bound.
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || value > max)
        throw BadRequest(400, "parameter '" + name + "' must be a whole number from 0 to " + std::to_string(max));
    return value;
}

// An empty value counts as missing. The reference points into the caller's query map, which must
// outlive its use.
const std::string &required_parameter(const std::map<std::string, std::string> &query, const std::string &name)
{
    const auto it = query.find(name);
    if (it == query.end() || it->second.empty())
        throw BadRequest(400, "parameter '" + name + "' is missing");
    return it->second;
}

// Turns the session's invalid_argument for an unknown name into a 404. Callers that parse values
// turn the same exception type into a 400, so names have to be resolved here first for the two
// cases to stay apart. The reference is to the session's own variable, and values() depends on
// that when it compares addresses.
const Variable &find_variable(const Session &session, std::string_view name)
{
    try {
        return session.lookup(name);
    } catch (const std::invalid_argument &e) {
        throw BadRequest(404, e.what());
    }
}

std::string type_name(const Variable &v) { return std::string(kind_name(v.kind)); }

// The body of a state-changing request: a JSON object with only the given
// keys, each a string where present.
json parse_body(std::string_view body, std::initializer_list<std::string_view> allowed)
{
    // The last argument turns exceptions off: a syntax error yields a discarded value, tested
    // next, and not a parse_error that the BadRequest handlers would let through.
    json parsed = json::parse(body.begin(), body.end(), nullptr, false);
    if (parsed.is_discarded())
        throw BadRequest(400, "the body is not valid JSON");
    if (!parsed.is_object())
        throw BadRequest(400, "the body must be a JSON object");
    // Refusing unknown keys matters most for /api/release: a misspelt "name" would otherwise look
    // like no name at all and release every force. Only top-level keys are checked here;
    // change_pairs() checks those inside "values".
    for (const auto &[key, item] : parsed.items()) {
        bool known = false;
        for (std::string_view a : allowed)
            known = known || key == a;
        if (!known)
            throw BadRequest(400, "unexpected field '" + key + "'");
    }
    return parsed;
}

// An absent key gives nullopt, while a key with null or another type is an error, so a caller can
// treat "not given" as a choice of its own. An empty string is returned as present.
std::optional<std::string> string_field(const json &body, const char *key)
{
    const auto it = body.find(key);
    if (it == body.end())
        return std::nullopt;
    if (!it->is_string())
        throw BadRequest(400, std::string("field '") + key + "' must be a string");
    return it->get<std::string>();
}

// Unlike string_field(), treats an absent and an empty name alike, as a 400.
std::string name_field(const json &body)
{
    auto name = string_field(body, "name");
    if (!name || name->empty())
        throw BadRequest(400, "field 'name' is missing");
    return *name;
}

// A force value may be given as JSON true/false or a whole number as well
// as in the terminal's text form.
std::string value_text(const json &body)
{
    const auto it = body.find("value");
    if (it == body.end())
        throw BadRequest(400, "field 'value' is missing");
    // Each accepted form ends as text, so the session parses a single syntax: "5" and 5 both
    // become 5, and true becomes TRUE. A number written with a fraction or exponent, such as 5.0
    // or 1e3, is a float to the JSON library and is refused.
    if (it->is_string())
        return it->get<std::string>();
    if (it->is_boolean())
        return it->get<bool>() ? "TRUE" : "FALSE";
    if (it->is_number_integer())
        return it->dump();
    throw BadRequest(400, "field 'value' must be a string, true/false or a whole number");
}

// A change set: {"name": N, "value": V} or {"values": [{"name": N,
// "value": V}, ...]}, at most kMaxNamesPerRequest entries.
std::vector<std::pair<std::string, std::string>> change_pairs(const json &request)
{
    std::vector<std::pair<std::string, std::string>> pairs;
    const auto list = request.find("values");
    // Without "values" the request is the single form, and name_field() and value_text() report
    // whichever of its two fields is missing.
    if (list == request.end()) {
        pairs.emplace_back(name_field(request), value_text(request));
        return pairs;
    }
    // Mixing the two forms is refused, since otherwise the single pair would be dropped silently.
    if (request.contains("name") || request.contains("value"))
        throw BadRequest(400, "give either 'name' and 'value' or 'values'");
    if (!list->is_array() || list->empty())
        throw BadRequest(400, "field 'values' must be a non-empty list of {\"name\": ..., \"value\": ...}");
    if (list->size() > kMaxNamesPerRequest)
        throw BadRequest(400, "at most " + std::to_string(kMaxNamesPerRequest) + " values per request");
    for (const json &item : *list) {
        if (!item.is_object())
            throw BadRequest(400, "each entry of 'values' must be an object with 'name' and 'value'");
        // parse_body() saw only the keys of the outer object, so the keys of each entry are
        // checked here.
        for (const auto &[key, unused] : item.items())
            if (key != "name" && key != "value")
                throw BadRequest(400, "unexpected field '" + key + "' in 'values'");
        pairs.emplace_back(name_field(item), value_text(item));
    }
    return pairs;
}

json force_json(const ForceRecord &r)
{
    return {{"name", r.name}, {"index", r.index}, {"value", r.value}, {"owner", r.owner}, {"since", r.since}};
}

json variable_json(const Session &session, const Variable &v)
{
    return {{"index", v.index}, {"name", v.name}, {"type", type_name(v)},
            {"forced", session.is_forced(v.index)}, {"watched", session.is_watched(v.index)}};
}

// A range (from given) of a recorded variable that starts before the
// oldest point memory holds, or any such range when memory holds none.
bool reaches_beyond_memory(const Session &session, const Variable &v, const std::map<std::string, std::string> &query)
{
    const auto from = query.find("from");
    if (from == query.end() || !session.recorder() || !session.recorder()->records(v))
        return false;
    double oldest = -1;
    try {
        session.stream_history(v, 0, [&](const HistoryPoint *points, std::size_t count) {
            if (count)
                oldest = points[0].host_time;
            return false;
        });
    } catch (const std::invalid_argument &) {
        return true; // never watched here: the database is all there is
    }
    double wanted = 0;
    const auto [end, error] = std::from_chars(from->second.data(), from->second.data() + from->second.size(), wanted);
    (void)end;
    return oldest < 0 || error != std::errc() || wanted < oldest;
}

} // namespace

ApiResponse api_error(int status, const std::string &message, const std::string &run)
{
    return {status, dumped({{"error", message}, {"run", run}})};
}

ApiResponse api_reply(nlohmann::json body, const std::string &run)
{
    body["run"] = run;
    return {200, dumped(body)};
}

std::string run_identity(const Session &session) { return session.run_id(); }

// The body must be a JSON object: setting "run" by key on an array would throw. It is taken by
// value so that callers can move large lists into it.
ApiResponse WebApi::reply(nlohmann::json body) const
{
    body["run"] = run_identity(session_);
    return {200, dumped(body)};
}

EndpointKind endpoint_kind(std::string_view path)
{
    for (std::string_view p : {"/api/variables", "/api/values", "/api/history", "/api/log", "/api/stats",
                               "/api/check", "/api/events", "/api/forces", "/api/io", "/api/alarms",
                               "/api/alarms/history", "/api/history/range", "/api/history.csv"})
        if (path == p)
            return EndpointKind::Get;
    for (std::string_view p : {"/api/force", "/api/write", "/api/release", "/api/watch", "/api/unwatch",
                               "/api/alarms/ack", "/api/alarms/shelve", "/api/alarms/unshelve"})
        if (path == p)
            return EndpointKind::Post;
    return EndpointKind::None;
}

// Pairs are split at '&' and '=' before decoding, so an escaped %26 or %3D stays part of its key
// or value. Empty pairs, as in "a=1&&b=2", are skipped without counting; a pair without '=' is
// kept with an empty value.
std::map<std::string, std::string> parse_query(std::string_view query)
{
    std::map<std::string, std::string> out;
    std::size_t seen = 0;
    while (!query.empty() && seen < kMaxQueryParameters) {
        const std::size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (pair.empty())
            continue;
        ++seen;
        const std::size_t eq = pair.find('=');
        std::string key = url_decoded(pair.substr(0, eq));
        std::string value = eq == std::string_view::npos ? std::string() : url_decoded(pair.substr(eq + 1));
        // emplace leaves an existing key alone, which is what makes the first of a repeated name
        // win: "a=1&a=2" gives a = 1.
        out.emplace(std::move(key), std::move(value));
    }
    return out;
}

nlohmann::json value_json(const Value &value)
{
    if (const bool *b = std::get_if<bool>(&value))
        return *b;
    if (const int64_t *n = std::get_if<int64_t>(&value))
        return *n;
    if (const double *d = std::get_if<double>(&value))
        return *d;
    return format_value(value);
}

nlohmann::json retain_written_time(const std::string &retain_dir)
{
    struct stat info{};
    const std::string path = (retain_dir.empty() ? std::string(".") : retain_dir) + "/retain_buffer_file";
    // Any failure of stat, not just a missing file, gives null.
    if (stat(path.c_str(), &info) != 0)
        return nullptr;
    return static_cast<double>(info.st_mtim.tv_sec) + static_cast<double>(info.st_mtim.tv_nsec) / 1e9;
}

nlohmann::json stats_json(const StatsSnapshot &s)
{
    json out = {{"cycles", s.cycles}, {"elapsed_ms", s.elapsed_ms}, {"base_period_ms", s.base_period_ms},
                {"lost_cycles", s.lost_cycles}, {"buffers", s.buffers}, {"intervals", s.intervals},
                {"interval_ms", {{"min", s.interval_min_ms}, {"mean", s.interval_mean_ms},
                                 {"max", s.interval_max_ms}, {"sd", s.interval_sd_ms}}},
                {"histogram", {{"bucket_ms", s.histogram_bucket_ms}, {"counts", s.histogram}}},
                {"retain", std::string(retain_status_text(s.retain))},
                {"module_path", s.module_path},
                {"plc_id", s.plc_id ? json(*s.plc_id) : json(nullptr)},
                {"realtime", s.realtime},
                {"uptime_s", s.elapsed_ms / 1000.0},
                {"change_sets", {{"deferred", s.change_sets_deferred}, {"late", s.change_sets_late}}},
                {"audit", {{"failures", s.audit_failures}, {"error", s.audit_error}}},
                {"history", {{"budget_bytes", s.history_budget_bytes}, {"used_bytes", s.history_used_bytes},
                             {"points", s.history_points}, {"dropped_points", s.history_dropped_points}}}};
    json front_ends = json::object();
    for (const auto &[name, figures] : s.front_ends)
        front_ends[name] = json::parse(figures);
    out["front_ends"] = std::move(front_ends);
    return out;
}

ApiResponse WebApi::get(std::string_view path, std::string_view query_text) const
{
    try {
        const auto query = parse_query(query_text);
        if (path == "/api/variables")
            return variables();
        if (path == "/api/values")
            return values(query);
        if (path == "/api/history") {
            std::string whole;
            const ApiResponse refused = stream_history(query_text, [&](std::string_view piece) {
                whole += piece;
                return true;
            });
            return refused.body.empty() ? ApiResponse{200, std::move(whole)} : refused;
        }
        if (path == "/api/log")
            return log(query);
        if (is_alarm_path(path))
            return alarms_get(session_, path, query);
        if (path == "/api/history/range")
            return history_range(session_, query);
        if (path == "/api/stats")
            return stats();
        if (path == "/api/io")
            return field_io();
        if (path == "/api/check")
            return check(query);
        if (path == "/api/forces") {
            json list = json::array();
            for (const ForceRecord &r : session_.forces())
                list.push_back(force_json(r));
            return reply({{"forces", std::move(list)}});
        }
        return api_error(404, "no such resource", run_identity(session_));
    } catch (const BadRequest &e) {
        return api_error(e.status, e.what(), run_identity(session_));
    }
}

WebApi::WebApi(Session &session) : session_(session), leases_(session) {}
WebApi::~WebApi() = default;

ApiResponse WebApi::post(std::string_view path, std::string_view body, const std::string &address,
                         const std::string &caller)
{
    const Owner owner = caller.empty() ? "web " + address : caller;
    if (is_alarm_path(path))
        return alarms_post(session_, path, body, owner);
    try {
        if (path == "/api/force" || path == "/api/write") {
            const bool force = path == "/api/force";
            const json request = parse_body(body, {"name", "value", "values"});
            const auto pairs = change_pairs(request);
            for (const auto &[name, text] : pairs)
                find_variable(session_, name); // an unknown name is a 404
            try {
                session_.apply(force ? ChangeKind::Force : ChangeKind::Write, session_.parse_changes(pairs), owner);
            } catch (const std::invalid_argument &e) {
                throw BadRequest(400, e.what());
            }
            if (!request.contains("values"))
                return reply({{force ? "forced" : "written", session_.lookup(pairs[0].first).name},
                           {"value", pairs[0].second}});
            json names = json::array();
            for (const auto &[name, text] : pairs)
                names.push_back(session_.lookup(name).name);
            return reply({{force ? "forced" : "written", std::move(names)}});
        }
        if (path == "/api/release") {
            const json request = parse_body(body, {"name"});
            const auto name = string_field(request, "name");
            if (!name) {
                json list = json::array();
                for (const ForceRecord &r : session_.release_all(owner))
                    list.push_back(force_json(r));
                return reply({{"released", "all"}, {"forces", std::move(list)}});
            }
            const Variable &v = find_variable(session_, *name);
            const auto released = session_.release(v, owner);
            return reply({{"released", v.name}, {"force", released ? force_json(*released) : json(nullptr)}});
        }
        if (path == "/api/watch" || path == "/api/unwatch") {
            const json request = parse_body(body, {"name", "client"});
            const Variable &v = find_variable(session_, name_field(request));
            const auto client = string_field(request, "client");
            if (client && !valid_client_id(*client))
                throw BadRequest(400, "field 'client' must be the id the push stream gave (letters, digits, _ and -, "
                                      "at most " + std::to_string(WebLeases::kMaxClientIdLength) + ")");
            const std::string key = client ? address + "#" + *client : address;
            const bool watch = path == "/api/watch";
            try {
                if (watch)
                    leases_.watch(key, client ? owner + " " + *client : owner, v);
                else
                    leases_.unwatch(key, v);
            } catch (const std::length_error &e) {
                throw BadRequest(409, e.what());
            } catch (const HostError &e) {
                throw BadRequest(http_status_of(e.kind()), e.what()); // too many clients: 503
            }
            return reply({{watch ? "watched" : "unwatched", v.name}});
        }
        return api_error(404, "no such resource", run_identity(session_));
    } catch (const BadRequest &e) {
        return api_error(e.status, e.what(), run_identity(session_));
    }
}

ApiResponse WebApi::variables() const
{
    json list = json::array();
    for (const Variable *v : session_.all_variables())
        list.push_back(variable_json(session_, *v));
    // Elements of a braced list are evaluated from left to right, so the size is read before the
    // list is moved away.
    return reply({{"count", list.size()}, {"variables", std::move(list)}});
}

// Without "names" the answer covers the latest snapshot's whole layout; with "names" present but
// empty it covers nothing. Names are split after decoding, so an escaped comma separates them too.
// A name given twice is listed twice and counts twice towards the limit.
ApiResponse WebApi::values(const std::map<std::string, std::string> &query) const
{
    std::vector<const Variable *> wanted;
    const auto names = query.find("names");
    if (names != query.end()) {
        std::string_view rest = names->second;
        while (!rest.empty()) {
            const std::size_t comma = rest.find(',');
            const std::string_view name = rest.substr(0, comma);
            rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
            if (name.empty())
                continue;
            if (wanted.size() == kMaxNamesPerRequest)
                throw BadRequest(400, "at most " + std::to_string(kMaxNamesPerRequest) + " names per request");
            wanted.push_back(&find_variable(session_, name));
        }
    }
    // Taken once, so that all values, the tick and the sequence in an answer belong to the same
    // snapshot.
    const SnapshotPtr snapshot = session_.latest();
    if (names == query.end() && snapshot)
        wanted = snapshot->layout;
    json list = json::array();
    for (const Variable *v : wanted) {
        // The null value and false stand when there is no snapshot yet or the variable is not in
        // its layout, so a client sees null and not an error.
        json item = {{"name", v->name}, {"index", v->index}, {"value", nullptr}, {"forced", false}};
        if (snapshot)
            for (std::size_t i = 0; i < snapshot->layout.size(); ++i)
                if (snapshot->layout[i] == v) {
                    item["value"] = value_json(snapshot->values[i]);
                    item["forced"] = static_cast<bool>(snapshot->forced[i]);
                }
        list.push_back(std::move(item));
    }
    if (!snapshot)
        return reply({{"sequence", 0}, {"tick", nullptr}, {"host_time", nullptr}, {"values", std::move(list)}});
    return reply({{"sequence", snapshot->sequence}, {"tick", snapshot->tick}, {"host_time", snapshot->host_time},
               {"values", std::move(list)}});
}

ApiResponse WebApi::stream_history(std::string_view query_text,
                                   const std::function<bool(std::string_view piece)> &write) const
{
    try {
        const auto query = parse_query(query_text);
        const Variable &v = find_variable(session_, required_parameter(query, "name"));
        const uint32_t since = number_parameter<uint32_t>(query, "since", 0);
        if (reaches_beyond_memory(session_, v, query)) {
            const ApiResponse answer = history_range(session_, query);
            if (answer.status != 200)
                return answer;
            write(answer.body);
            return {200, ""};
        }
        // The head goes out with the first piece, once the history is known to exist.
        std::string piece = json{{"name", v.name}, {"index", v.index}, {"run", run_identity(session_)}}.dump();
        piece.pop_back();
        piece += ",\"points\":[";
        bool first = true, open = true;
        try {
            session_.stream_history(v, since, [&](const HistoryPoint *points, std::size_t count) {
                for (std::size_t i = 0; i < count; ++i) {
                    piece += first ? "" : ",";
                    piece += json::array({points[i].tick, points[i].host_time, points[i].value}).dump();
                    first = false;
                }
                open = write(piece);
                piece.clear();
                return open;
            });
        } catch (const std::invalid_argument &e) {
            throw BadRequest(409, e.what());
        }
        if (open)
            write(piece + "]}");
        return {200, ""};
    } catch (const BadRequest &e) {
        return api_error(e.status, e.what(), run_identity(session_));
    }
}

ApiResponse WebApi::log(const std::map<std::string, std::string> &query) const
{
    // Levels run from 0 to PLC_LOG_LEVELS - 1; a higher one is a 400.
    const uint32_t level = number_parameter<uint32_t>(query, "level", 0, PLC_LOG_LEVELS - 1);
    const uint32_t since = number_parameter<uint32_t>(query, "since", 0);
    const std::size_t max = number_parameter<std::size_t>(query, "max", kLogDefaultCount, kLogMaxCount);
    json entries = json::array();
    for (const LogEntry &e : session_.log_since(level, since, max))
        entries.push_back({{"level", e.level}, {"index", e.index}, {"tick", e.tick}, {"time", e.sec + e.nsec / 1e9},
                           {"text", e.text}, {"held", e.held}});
    // "count" is the session's figure for the level, not the number of entries returned, which max
    // limits.
    return reply({{"level", level}, {"count", session_.log_count(level)}, {"entries", std::move(entries)}});
}

namespace {

double unix_now() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }

} // namespace

namespace {

// The figures that count time, as they stand now.
json time_figures(const json &stats)
{
    return {{"uptime_s", stats["uptime_s"]}, {"elapsed_ms", stats["elapsed_ms"]},
            {"lost_cycles", stats["lost_cycles"]}};
}

} // namespace

void WebApi::program_stopped()
{
    const json figures = time_figures(stats_json(session_.stats()));
    std::lock_guard lock(run_mutex_);
    if (stopped_at_)
        return; // a status found it stopped first: what it showed stays
    stopped_at_ = unix_now();
    run_figures_ = figures;
}

void WebApi::program_started()
{
    std::lock_guard lock(run_mutex_);
    stopped_at_.reset();
}

nlohmann::json WebApi::status() const
{
    json out = stats_json(session_.stats());
    const bool running = session_.running();
    out["state"] = running ? "RUN" : "STOP";
    {
        std::lock_guard lock(run_mutex_);
        if (running) {
            stopped_at_.reset();
        } else {
            if (!stopped_at_) { // stopped without the slot's word (a host without one)
                stopped_at_ = unix_now();
                run_figures_ = time_figures(out);
            }
            out.update(run_figures_);
            out["stopped_at"] = *stopped_at_;
        }
    }
    out["retain_written"] = retain_written_time(retain_dir_);
    if (hub_)
        out["push"] = {{"clients", hub_->clients()}, {"dropped", hub_->dropped_clients()}};
    if (extra_status_)
        out["connections"] = extra_status_();
    return out;
}

ApiResponse WebApi::stats() const { return reply(status()); }

// The field I/O's devices as its front end reports them ({} without --io).
ApiResponse WebApi::field_io() const
{
    for (const auto &[name, text] : session_.stats().front_ends) {
        const json figures = name == "io" ? json::parse(text, nullptr, false) : json();
        if (figures.is_object() && figures.contains("devices"))
            return reply({{"devices", figures["devices"]}});
    }
    return reply({{"devices", json::object()}});
}

// A dry run of the parsing that a force would go through: the parsed value is discarded and
// nothing is changed.
ApiResponse WebApi::check(const std::map<std::string, std::string> &query) const
{
    const Variable &v = find_variable(session_, required_parameter(query, "name"));
    // Looked up directly and not through required_parameter(), so that an empty value reaches
    // parse_value(), which decides whether it suits the type.
    const auto value = query.find("value");
    if (value == query.end())
        throw BadRequest(400, "parameter 'value' is missing");
    try {
        session_.parse_value(v, value->second);
    } catch (const std::invalid_argument &e) {
        throw BadRequest(400, e.what());
    }
    return reply({{"name", v.name}, {"type", type_name(v)}, {"valid", true}});
}

} // namespace plc_host::web
