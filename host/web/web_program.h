// SPDX-License-Identifier: Apache-2.0
// web_program.h - the web panel's program endpoints over the program slot:
//   GET  /api/program                       {"program": the program in place and its state}
//   POST /api/program/stop | start | restart | rollback
//        (start and restart take {"cold": true} for a cold start)
//   POST /api/program                       a new build as multipart/form-data:
//        "module" (the library file), optionally "variables" and "modbus_map"
//        and a field "cold" ("true" or "1")
// The HTTP layer (web_panel.cpp) has checked the origin and the token of a
// POST before it gets here. An upload is at most 64 MiB as a whole (413),
// needs a Content-Length (411), one is taken at a time (409 while another
// is under way), and is written part by part into an
// incoming folder of the program store under names the store gives: a file
// name the client sends never chooses a path.
#pragma once

#include "host/program/program_slot.h"
#include "host/session/session.h"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

struct mg_connection;
struct mg_request_info;

namespace plc_host::web {

// True for the paths served here.
bool is_program_path(std::string_view path);
// The program as GET /api/program and every command's answer show it.
nlohmann::json program_json(const ProgramInfo &info);
// Serves one request on a program path; returns the HTTP status sent.
// owner: "web ADDRESS", for the audit trail.
// Every answer carries "run", the session's run identity, as the panel's
// other answers do.
int serve_program_request(mg_connection *conn, const mg_request_info &request, std::string_view path,
                          ProgramSlot &slot, const Session &session, const std::string &owner);

} // namespace plc_host::web
