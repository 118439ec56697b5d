// SPDX-License-Identifier: Apache-2.0
// web_alarms.h - the panel's alarm endpoints and the lasting history's
// ranges, free of HTTP like web_api.h.
//
//   GET  /api/alarms                  every alarm, counts by priority of those
//                                     not normal (shelved ones apart)
//   GET  /api/alarms/history          alarm transitions from the lasting
//                                     history: from, to (Unix seconds), name,
//                                     priority, limit
//   POST /api/alarms/ack              {"name": N} or {"all": true}
//   POST /api/alarms/shelve           {"name": N, "reason": R, "duration": "2h" | seconds}
//   POST /api/alarms/unshelve         {"name": N}
//   GET  /api/history/range           a recorded variable's range from the
//                                     database: name, from, to, points (buckets)
//   GET  /api/history.csv             its points as CSV: name, from, to
// Ranges: from < to, at most kMaxRangeDays; otherwise 400 with the reason.
#pragma once

#include "host/session/alarm_engine.h"
#include "host/session/session.h"
#include "host/web/web_api.h"

#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <string_view>

namespace plc_host::web {

constexpr double kMaxRangeDays = 400;
constexpr std::size_t kMaxRangePoints = 10000;
constexpr std::size_t kMaxCsvRows = 1000000;
constexpr std::size_t kMaxAlarmHistory = 5000;

bool is_alarm_path(std::string_view path);
nlohmann::json alarm_json(const AlarmStatus &status);
// An engine event as the push stream's "alarm" event carries it.
nlohmann::json alarm_event_json(const AlarmEngine &engine, const AlarmEvent &event);
// {"critical": n, "high": n, "medium": n, "low": n, "shelved": n}
nlohmann::json alarm_counts(const std::vector<AlarmStatus> &statuses);

ApiResponse alarms_get(Session &session, std::string_view path, const std::map<std::string, std::string> &query);
ApiResponse alarms_post(Session &session, std::string_view path, std::string_view body, const std::string &owner);
// The range of a recorded variable from the database, or nullopt when
// the request is for the memory (not recorded, or within what memory holds).
ApiResponse history_range(const Session &session, const std::map<std::string, std::string> &query);
// The CSV text (time,value lines), or an error answer (JSON) in refused.
bool history_csv(const Session &session, const std::map<std::string, std::string> &query, std::string &csv,
                 ApiResponse &refused);

} // namespace plc_host::web
