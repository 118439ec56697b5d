// SPDX-License-Identifier: Apache-2.0
// web_api.h - the web panel's JSON API over the session, free of HTTP.
//
// The HTTP layer (web_panel.cpp) checks method, origin, token and sizes and
// hands each request here as a path, a query string and a body; every
// answer is a status and a JSON text. A request that fails any check gets
// {"error": "..."} with a 4xx status and changes nothing: names and values
// are resolved and parsed completely before the session is asked to act.
#pragma once

#include "host/session/session.h"
#include "host/web/web_leases.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace plc_host::web {

class PushHub;

struct ApiResponse {
    int status = 200;
    std::string body;             // JSON
};

// {"error": message, "run": run}.
ApiResponse api_error(int status, const std::string &message, const std::string &run);
// 200 with the body and "run".
ApiResponse api_reply(nlohmann::json body, const std::string &run);

// The identity of the program's current run, which every answer and event
// carries as "run": a page that sees it change knows the program started
// again and drops what it holds of the run before.
std::string run_identity(const Session &session);

// Which endpoints exist, so that the HTTP layer can answer 404 and 405
// before reading a body.
enum class EndpointKind { None, Get, Post };
EndpointKind endpoint_kind(std::string_view path);

// The decoded parameters of a query string ("a=1&b=x%2Cy"); at most
// 16 parameters are kept, the first of each name wins.
std::map<std::string, std::string> parse_query(std::string_view query);

// A value as JSON: BOOL true/false, integers as numbers, TIME and STRING
// as their text.
nlohmann::json value_json(const Value &value);
// The statistics as /api/stats and the push stream give them, with
// "uptime_s" (seconds since the program started).
nlohmann::json stats_json(const StatsSnapshot &stats);
// Unix seconds of the last write of retain_buffer_file in the retain
// directory, null when there is none.
nlohmann::json retain_written_time(const std::string &retain_dir);

class WebApi {
public:
    explicit WebApi(Session &session);
    ~WebApi();
    // At most this many /api/history answers are written at once.
    static constexpr int kMaxHistoryStreams = 4;
    // The push stream whose client counts /api/stats reports.
    void attach(const PushHub *hub) { hub_ = hub; }
    // Where the retain file is, for its time in /api/stats ("": the
    // working directory, which the session makes the retain directory).
    void set_retain_dir(std::string dir) { retain_dir_ = std::move(dir); }

    // The HTTP layer's own figures, shown in the status as "connections".
    void set_connection_figures(std::function<nlohmann::json()> figures) { extra_status_ = std::move(figures); }

    ApiResponse get(std::string_view path, std::string_view query) const;
    // What /api/stats answers and the push stream's "stats" event sends:
    // the statistics, "state" (RUN or STOP), "retain_written", the push
    // stream's and the connections' figures.
    // While the program is stopped, the figures that count time (uptime,
    // elapsed, lost cycles) stay those of the run at its stop, and
    // "stopped_at" says when (Unix seconds).
    nlohmann::json status() const;
    // The program stopped now (from the slot's events; without a slot the
    // first status that finds it stopped marks the time).
    void program_stopped();
    void program_started();
    // The body is at most the HTTP layer's limit; it is parsed here. The
    // caller's address names its owner ("web ADDRESS") for forces and the
    // audit trail, and its watch lease (with the body's "client").
    // owner: who the caller is ("web alice (operator)"); empty: "web ADDRESS".
    ApiResponse post(std::string_view path, std::string_view body, const std::string &address = "127.0.0.1",
                     const std::string &owner = "");
    // /api/history written in pieces through write (false: the client is
    // gone) as the points are copied, never as one whole copy. A refusal is
    // returned before anything is written; after the first piece the
    // returned status is 200 and the body empty.
    ApiResponse stream_history(std::string_view query, const std::function<bool(std::string_view piece)> &write) const;
    WebLeases &leases() { return leases_; }

private:
    ApiResponse variables() const;
    ApiResponse values(const std::map<std::string, std::string> &query) const;
    ApiResponse log(const std::map<std::string, std::string> &query) const;
    ApiResponse stats() const;
    ApiResponse field_io() const;
    ApiResponse check(const std::map<std::string, std::string> &query) const;

    ApiResponse reply(nlohmann::json body) const;  // 200, with "run"

    Session &session_;
    WebLeases leases_;
    const PushHub *hub_ = nullptr;
    std::string retain_dir_;
    std::function<nlohmann::json()> extra_status_;
    mutable std::mutex run_mutex_;
    mutable nlohmann::json run_figures_;          // uptime and lost cycles at the stop
    mutable std::optional<double> stopped_at_;
};

} // namespace plc_host::web
