// SPDX-License-Identifier: Apache-2.0
// web_alarms.cpp - alarm list, alarm history, operator actions and the
// lasting history's ranges for the panel.
#include "host/web/web_alarms.h"

#include "host/session/history_recorder.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <stdexcept>

namespace plc_host::web {
namespace {

using nlohmann::json;

struct Refused : std::runtime_error {
    Refused(int status, const std::string &message) : std::runtime_error(message), status(status) {}
    int status;
};

double now_seconds()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

ApiResponse ok(const Session &session, json body)
{
    body["run"] = run_identity(session);
    return {200, body.dump(-1, ' ', false, json::error_handler_t::replace)};
}

std::optional<double> number_in(const std::map<std::string, std::string> &query, const std::string &name)
{
    const auto it = query.find(name);
    if (it == query.end() || it->second.empty())
        return std::nullopt;
    double value = 0;
    const std::string &text = it->second;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value))
        throw Refused(400, "parameter '" + name + "' must be a number (Unix seconds for times)");
    return value;
}

// [from, to): given or the default span back from now; reversed and too
// long ranges refused.
std::pair<double, double> time_range(const std::map<std::string, std::string> &query, double default_span_s)
{
    const double now = now_seconds();
    const double to = number_in(query, "to").value_or(now + 1);
    const double from = number_in(query, "from").value_or(to - default_span_s);
    if (!(from < to))
        throw Refused(400, "the range is reversed or empty: 'from' must be before 'to'");
    if (to - from > kMaxRangeDays * 86400)
        throw Refused(400, "a range is at most " + std::to_string(static_cast<int>(kMaxRangeDays)) + " days");
    return {from, to};
}

std::size_t count_in(const std::map<std::string, std::string> &query, const std::string &name, std::size_t fallback,
                     std::size_t max)
{
    const auto value = number_in(query, name);
    if (!value)
        return fallback;
    if (*value < 1 || *value > static_cast<double>(max) || *value != std::floor(*value))
        throw Refused(400, "parameter '" + name + "' must be a whole number from 1 to " + std::to_string(max));
    return static_cast<std::size_t>(*value);
}

const HistoryStore &store_of(const Session &session)
{
    const HistoryRecorder *recorder = session.recorder();
    if (!recorder || !recorder->store())
        throw Refused(409, "there is no lasting history (plc-host --record NAME,... or --alarms FILE)");
    return *recorder->store();
}

json parse_object(std::string_view body, std::initializer_list<std::string_view> allowed)
{
    json parsed = json::parse(body.begin(), body.end(), nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object())
        throw Refused(400, "the body must be a JSON object");
    for (const auto &[key, item] : parsed.items()) {
        bool known = false;
        for (std::string_view a : allowed)
            known = known || key == a;
        if (!known)
            throw Refused(400, "unexpected field '" + key + "'");
    }
    return parsed;
}

std::string string_of(const json &body, const char *key)
{
    const auto it = body.find(key);
    if (it == body.end() || !it->is_string() || it->get<std::string>().empty())
        throw Refused(400, std::string("field '") + key + "' must be a non-empty string");
    return it->get<std::string>();
}

double duration_of(const json &body)
{
    const auto it = body.find("duration");
    if (it == body.end())
        throw Refused(400, "field 'duration' is missing (seconds, or a duration such as \"2h\")");
    if (it->is_number())
        return it->get<double>();
    if (it->is_string()) {
        try {
            return static_cast<double>(parse_duration(it->get<std::string>())) / 1e9;
        } catch (const std::invalid_argument &e) {
            throw Refused(400, std::string("field 'duration': ") + e.what());
        }
    }
    throw Refused(400, "field 'duration' must be seconds or a duration such as \"2h\"");
}

AlarmEngine &engine_of(const Session &session)
{
    if (!session.alarms())
        throw Refused(409, "no alarms are defined (plc-host --alarms FILE)");
    return *session.alarms();
}

std::string csv_number(double value)
{
    char text[40];
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

} // namespace

bool is_alarm_path(std::string_view path) { return path.starts_with("/api/alarms"); }

json alarm_json(const AlarmStatus &a)
{
    json out = {{"name", a.name},
                {"priority", priority_name(a.priority)},
                {"state", state_name(a.state)},
                {"active", a.active},
                {"acknowledged", a.acknowledged},
                {"message", a.message},
                {"variable", a.variable},
                {"value", a.value ? json(*a.value) : json(nullptr)},
                {"last_change", a.last_change},
                {"last_active", a.last_active},
                {"last_return", a.last_return},
                {"last_ack", a.last_ack},
                {"last_shelve", a.last_shelve},
                {"shelved", nullptr}};
    if (a.state == AlarmState::Shelved)
        out["shelved"] = {{"by", a.shelved_by}, {"reason", a.shelve_reason}, {"until", a.shelved_until}};
    return out;
}

json alarm_event_json(const AlarmEngine &engine, const AlarmEvent &e)
{
    const AlarmDefinition &d = engine.definitions()[e.alarm];
    json out = {{"sequence", e.sequence}, {"time", e.time},          {"name", d.name},
                {"priority", priority_name(d.priority)}, {"message", d.message},
                {"state", state_name(e.to)}, {"from", state_name(e.from)}, {"cause", e.cause},
                {"value", e.value}};
    if (!e.by.empty())
        out["by"] = e.by;
    if (!e.reason.empty())
        out["reason"] = e.reason;
    return out;
}

json alarm_counts(const std::vector<AlarmStatus> &statuses)
{
    json counts = {{"critical", 0}, {"high", 0}, {"medium", 0}, {"low", 0}, {"shelved", 0}, {"unacknowledged", 0}};
    for (const AlarmStatus &a : statuses) {
        if (a.state == AlarmState::Shelved)
            counts["shelved"] = counts["shelved"].get<int>() + 1;
        else if (a.state != AlarmState::Normal) {
            const std::string p(priority_name(a.priority));
            counts[p] = counts[p].get<int>() + 1;
            if (!a.acknowledged)
                counts["unacknowledged"] = counts["unacknowledged"].get<int>() + 1;
        }
    }
    return counts;
}

ApiResponse alarms_get(Session &session, std::string_view path, const std::map<std::string, std::string> &query)
{
    try {
        if (path == "/api/alarms") {
            if (!session.alarms())
                return ok(session, {{"alarms", json::array()}, {"counts", alarm_counts({})}, {"defined", false}});
            const auto statuses = session.alarms()->statuses(now_seconds());
            json list = json::array();
            for (const AlarmStatus &a : statuses)
                list.push_back(alarm_json(a));
            return ok(session, {{"alarms", std::move(list)}, {"counts", alarm_counts(statuses)}, {"defined", true},
                                {"sequence", session.alarms()->last_sequence()}});
        }
        if (path == "/api/alarms/history") {
            const auto [from, to] = time_range(query, 86400);
            const std::size_t limit = count_in(query, "limit", 500, kMaxAlarmHistory);
            const auto name = query.count("name") ? query.at("name") : std::string();
            const auto priority = query.count("priority") ? query.at("priority") : std::string();
            json list = json::array();
            for (const StoredEvent &e : store_of(session).events(from, to, "alarm", name, kMaxAlarmHistory)) {
                json detail = json::parse(e.detail, nullptr, false);
                if (!detail.is_object())
                    detail = json::object();
                if (!priority.empty() && detail.value("priority", "") != priority)
                    continue;
                json item = {{"time", e.time}, {"name", e.name}, {"state", e.state}, {"value", e.value}};
                for (const char *key : {"priority", "message", "cause", "from", "by", "reason"})
                    if (detail.contains(key))
                        item[key] = detail[key];
                list.push_back(std::move(item));
                if (list.size() == limit)
                    break;
            }
            return ok(session, {{"from", from}, {"to", to}, {"events", std::move(list)}});
        }
        return api_error(404, "no such resource", run_identity(session));
    } catch (const Refused &e) {
        return api_error(e.status, e.what(), run_identity(session));
    }
}

ApiResponse alarms_post(Session &session, std::string_view path, std::string_view body, const std::string &owner)
{
    try {
        engine_of(session);
        if (path == "/api/alarms/ack") {
            const json request = parse_object(body, {"name", "all"});
            std::optional<std::string> name;
            if (request.contains("all")) {
                if (request.contains("name") || request["all"] != true)
                    throw Refused(400, "give either {\"name\": N} or {\"all\": true}");
            } else {
                name = string_of(request, "name");
            }
            json done = json::array();
            try {
                for (const std::string &n : session.acknowledge_alarms(name, owner))
                    done.push_back(n);
            } catch (const std::invalid_argument &e) {
                throw Refused(400, e.what()); // an unknown alarm
            }
            return ok(session, {{"acknowledged", std::move(done)}});
        }
        if (path == "/api/alarms/shelve") {
            const json request = parse_object(body, {"name", "reason", "duration"});
            const std::string name = string_of(request, "name");
            const std::string reason = string_of(request, "reason");
            const double duration = duration_of(request);
            try {
                session.shelve_alarm(name, reason, duration, owner);
            } catch (const std::invalid_argument &e) {
                throw Refused(400, e.what()); // an unknown alarm, a bad reason or duration
            }
            return ok(session, {{"shelved", name}, {"duration", duration}});
        }
        if (path == "/api/alarms/unshelve") {
            const json request = parse_object(body, {"name"});
            const std::string name = string_of(request, "name");
            try {
                session.unshelve_alarm(name, owner);
            } catch (const std::invalid_argument &e) {
                // An unknown alarm is the request's fault; one not shelved, the state's.
                throw Refused(std::string(e.what()).starts_with("unknown alarm") ? 400 : 409, e.what());
            }
            return ok(session, {{"unshelved", name}});
        }
        return api_error(404, "no such resource", run_identity(session));
    } catch (const Refused &e) {
        return api_error(e.status, e.what(), run_identity(session));
    }
}

namespace {

// The variable a history request names (?name=), which the lasting
// history records: else the refusal, with the option that records it.
const Variable &recorded_variable(const Session &session, const std::map<std::string, std::string> &query)
{
    const auto name_it = query.find("name");
    if (name_it == query.end() || name_it->second.empty())
        throw Refused(400, "parameter 'name' is missing");
    const Variable *v = session.variables().find(name_it->second);
    if (!v)
        throw Refused(404, "unknown variable '" + name_it->second + "'");
    const HistoryRecorder *recorder = session.recorder();
    if (!recorder || !recorder->records(*v))
        throw Refused(409, v->name + " is not recorded in the lasting history (plc-host --record " + v->name + ")");
    return *v;
}

} // namespace

ApiResponse history_range(const Session &session, const std::map<std::string, std::string> &query)
{
    try {
        const Variable *v = &recorded_variable(session, query);
        const auto [from, to] = time_range(query, 3600);
        const std::size_t buckets = count_in(query, "points", 1000, kMaxRangePoints);
        json list = json::array(), points = json::array();
        for (const SummaryBucket &b : store_of(session).summary(v->name, from, to, buckets)) {
            list.push_back(json::array({b.start, b.min, b.max, b.last}));
            points.push_back(json::array({nullptr, b.start, b.last}));
        }
        return ok(session, {{"name", v->name}, {"index", v->index}, {"source", "database"}, {"from", from}, {"to", to},
                            {"buckets", std::move(list)}, {"points", std::move(points)}});
    } catch (const Refused &e) {
        return api_error(e.status, e.what(), run_identity(session));
    }
}

bool history_csv(const Session &session, const std::map<std::string, std::string> &query, std::string &csv,
                 ApiResponse &refused)
{
    try {
        const Variable *v = &recorded_variable(session, query);
        const auto [from, to] = time_range(query, 3600);
        bool truncated = false;
        const auto points = store_of(session).points(v->name, from, to, kMaxCsvRows, &truncated);
        csv = "time,unix_seconds," + v->name + "\n";
        for (const auto &[t, value] : points) {
            const auto whole = static_cast<std::time_t>(std::floor(t));
            std::tm parts{};
            gmtime_r(&whole, &parts);
            char stamp[40];
            std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &parts);
            char millis[8];
            std::snprintf(millis, sizeof millis, ".%03dZ", static_cast<int>((t - std::floor(t)) * 1000));
            csv += std::string(stamp) + millis + "," + csv_number(t) + "," + csv_number(value) + "\n";
        }
        if (truncated)
            csv += "# cut at " + std::to_string(kMaxCsvRows) + " rows: ask for a shorter range\n";
        return true;
    } catch (const Refused &e) {
        refused = api_error(e.status, e.what(), run_identity(session));
        return false;
    }
}

} // namespace plc_host::web
