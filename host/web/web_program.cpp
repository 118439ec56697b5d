// SPDX-License-Identifier: Apache-2.0
// web_program.cpp - the program endpoints of the web panel (web_program.h):
// the JSON of the slot, its commands, and the multipart upload through
// CivetWeb's form handling into the program store.
#include "host/web/web_program.h"

#include "host/web/http_status.h"

#include <civetweb.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>

namespace plc_host::web {

namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// Signed, like the content_length it is compared with, so that a negative length (none given)
// compares as small instead of wrapping to a huge value.
constexpr long long kMaxCommandBody = 4096;

// The run identity every answer carries, set per request.
thread_local std::string answer_run;

// Every answer of this file ends here. The run identity comes from the thread-local answer_run
// instead of a parameter, so it must be set on this same thread before the call, or the answer
// carries the identity left by an earlier request.
int send(mg_connection *conn, int status, json body)
{
    body["run"] = answer_run;
    // The replace handler turns invalid UTF-8, which a client's file name or field name may hold,
    // into U+FFFD; the default handler would throw from here. The dump comes before the header
    // because Content-Length is its size in bytes.
    const std::string text = body.dump(-1, ' ', false, json::error_handler_t::replace);
    mg_printf(conn,
              "HTTP/1.1 %d %s\r\nContent-Type: application/json\r\nContent-Length: %zu\r\n"
              "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n%s\r\n",
              status, mg_get_response_code_text(conn, status), text.size(),
              mg_get_request_info(conn)->is_ssl ? "Strict-Transport-Security: max-age=31536000\r\n" : "");
    mg_write(conn, text.data(), text.size());
    return status;
}

int send_error(mg_connection *conn, int status, const std::string &message) { return send(conn, status, {{"error", message}}); }

// Callers run the slot's command while forming the arguments, so both the run identity and
// slot.info() read here are those after the command, not the ones the request found.
int send_answer(mg_connection *conn, const SlotAnswer &answer, const ProgramSlot &slot, const Session &session)
{
    answer_run = session.run_id(); // the command may have started a new run
    json body = {{"program", program_json(slot.info())}};
    if (answer.ok())
        body["message"] = answer.message;
    else
        body["error"] = answer.message;
    // The order of the tests matters: a command still under way gives 202 before ok() is asked,
    // and kind is dereferenced only for an answer that is neither, so the slot must set it for
    // every such failure.
    return send(conn, answer.under_way ? 202 : answer.ok() ? 200 : http_status_of(*answer.kind), body);
}

// The small JSON body of a command: {"cold": true} or nothing.
std::optional<bool> read_cold_flag(mg_connection *conn, const mg_request_info &request, std::string &why)
{
    // Refuses by the declared length before any byte is read. A request without a length passes
    // this test, which is why the loop below counts as well.
    if (request.content_length > kMaxCommandBody) {
        why = "the body may be at most 4096 bytes";
        return std::nullopt;
    }
    std::string body;
    char chunk[1024];
    // mg_read returns 0 at the end and a negative value on an error, and either ends the loop.
    // Exactly 4096 bytes are accepted; with chunks of 1024, at most 5120 are held before the
    // refusal.
    for (int got; (got = mg_read(conn, chunk, sizeof chunk)) > 0;) {
        body.append(chunk, static_cast<std::size_t>(got));
        if (body.size() > static_cast<std::size_t>(kMaxCommandBody)) {
            // serve_program_request picks 413 over 400 by the opening words "the body may", so
            // both size messages must keep them.
            why = "the body may be at most 4096 bytes";
            return std::nullopt;
        }
    }
    // An absent or blank body is a valid command and means a warm one, the same as an object
    // without "cold".
    if (body.find_first_not_of(" \t\r\n") == std::string::npos)
        return false;
    // With exceptions turned off a syntax error yields a discarded value, so malformed input takes
    // the ordinary refusal path below.
    const json parsed = json::parse(body, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) {
        why = "the body must be a JSON object such as {\"cold\": true}";
        return std::nullopt;
    }
    const auto cold = parsed.find("cold");
    if (cold == parsed.end())
        return false;
    if (!cold->is_boolean()) {
        why = "\"cold\" must be true or false";
        return std::nullopt;
    }
    return cold->get<bool>();
}

// The upload's fields as CivetWeb hands them over: the three files are
// stored by CivetWeb under the store's own names, then synced and renamed;
// "cold" is read as a value; anything else is refused.
struct Upload {
    fs::path incoming;
    bool cold = false;
    std::string error;                 // the first fault, for the answer
    int status = 400;
    std::string field;                 // the value field being read
    std::string value;
    std::string module_name;           // the module's file name as the client gave it
    bool module_sent = false;          // a "module" field came (stored or not)

    // The sole way from a field's key to a file on disk: a key outside these three gives nullopt,
    // and field_found then stores nothing for it. A new file field needs its line here.
    static std::optional<std::string> stored_name(std::string_view key)
    {
        if (key == "module")
            return ProgramStore::module_file_name();
        if (key == "variables")
            return std::string(ProgramStore::kVariablesName);
        if (key == "modbus_map")
            return std::string(ProgramStore::kMapName);
        return std::nullopt;
    }
};

// Why files cannot be written in the folder, as far as a probe write says.
std::string storage_reason(const fs::path &folder)
{
    const fs::path probe = folder / ".probe";
    // Creating the file may succeed on a full disk, so one byte is also written and synced to
    // bring the real error out.
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return std::strerror(errno);
    const char byte = 0;
    const bool written = ::write(fd, &byte, 1) == 1 && ::fsync(fd) == 0;
    // Saved at once, because close() and the removal may overwrite errno.
    const int error = errno;
    ::close(fd);
    std::error_code ec;
    fs::remove(probe, ec);
    // If the probe succeeds, the earlier failure has no known cause any more, and a general text
    // is given instead of an unrelated errno.
    return written ? "the file could not be stored" : std::strerror(error);
}

// CivetWeb calls this at the start of each field, and the return value decides its fate: STORE
// writes it to the path filled in here and ends in field_store, GET passes its value to field_get,
// ABORT gives up the form.
int field_found(const char *key, const char *filename, char *path, std::size_t path_length, void *user)
{
    Upload &upload = *static_cast<Upload *>(user);
    const std::string_view name = key ? key : "";
    if (const auto stored = Upload::stored_name(name)) {
        // The ".part" suffix marks a file still arriving. field_store takes it off, so a file
        // under its final name has been received and synced completely.
        const std::string target = (upload.incoming / (*stored + ".part")).string();
        // The path buffer belongs to CivetWeb and must also hold the terminating zero: with a
        // buffer of 512, a path of 511 characters fits and one of 512 is refused.
        if (target.size() + 1 > path_length) {
            upload.error = "the program store's path is too long";
            upload.status = 500;
            return MG_FORM_FIELD_STORAGE_ABORT;
        }
        std::memcpy(path, target.c_str(), target.size() + 1);
        if (name == "module") {
            upload.module_sent = true;
            // Kept as a label for slot.load, cut to 1024 bytes; the target path above is already
            // settled without it.
            if (filename)
                upload.module_name = std::string(filename).substr(0, 1024);
        }
        return MG_FORM_FIELD_STORAGE_STORE;
    }
    // A "cold" part that names a file is not a plain value and falls through to the refusal below.
    if (name == "cold" && (!filename || !*filename)) {
        // Clearing the value makes a repeated "cold" replace the earlier one instead of being
        // appended to it.
        upload.field = name;
        upload.value.clear();
        return MG_FORM_FIELD_STORAGE_GET;
    }
    upload.error = "unknown field '" + std::string(name).substr(0, 64) +
                   "' (fields: module, variables, modbus_map, cold)";
    return MG_FORM_FIELD_STORAGE_ABORT;
}

// A value may arrive in several pieces, so they are joined here and judged in serve_upload once
// the form is complete. The limit of 16 bytes leaves room for every accepted word and bounds what
// a client can make grow.
int field_get(const char *, const char *value, std::size_t length, void *user)
{
    Upload &upload = *static_cast<Upload *>(user);
    if (upload.value.size() + length > 16) {
        upload.error = "\"cold\" must be true, false, 1 or 0";
        return MG_FORM_FIELD_HANDLE_ABORT;
    }
    upload.value.append(value ? value : "", length);
    return MG_FORM_FIELD_HANDLE_GET;
}

// A stored part: synced, then renamed to its own name.
int field_store(const char *path, long long, void *user)
{
    Upload &upload = *static_cast<Upload *>(user);
    const fs::path part(path);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    // The sync comes before the rename, so the final name cannot come to stand for contents that
    // are not yet on disk.
    const bool synced = fd >= 0 && ::fsync(fd) == 0;
    if (fd >= 0)
        ::close(fd);
    std::error_code ec;
    // stem() drops just the last extension: "a.b.part" becomes "a.b". The rename stays within one
    // folder.
    if (synced)
        fs::rename(part, part.parent_path() / part.stem(), ec);
    // When the sync failed no rename was tried and ec is still clear, so both conditions are
    // needed.
    if (!synced || ec) {
        upload.error = "the upload could not be written to the program store: " + storage_reason(part.parent_path());
        upload.status = 507;
        return MG_FORM_FIELD_HANDLE_ABORT;
    }
    return MG_FORM_FIELD_HANDLE_NEXT;
}

int serve_upload(mg_connection *conn, const mg_request_info &request, ProgramSlot &slot, const Session &session,
                 const std::string &owner)
{
    // The checks that need headers alone come first, so a refused request neither takes the upload
    // flag nor creates a folder. Ruling out negative lengths here also makes the unsigned cast
    // below valid.
    if (request.content_length < 0)
        return send_error(conn, 411, "an upload needs a Content-Length");
    if (static_cast<unsigned long long>(request.content_length) > kMaxProgramFile)
        return send_error(conn, 413, "an upload may be at most 64 MiB");
    const char *type = mg_get_header(conn, "Content-Type");
    if (!type || std::string_view(type).find("multipart/form-data") == std::string_view::npos)
        return send_error(conn, 415, "send the build as multipart/form-data (fields module, variables, modbus_map)");
    // One upload at a time: the disk an upload may take stays one 64 MiB
    // build, however many clients send one.
    static std::atomic<bool> receiving{false};
    // exchange tests and sets in one step, so of two simultaneous uploads exactly one sees false.
    // The loser returns before Done exists and thus does not clear the winner's flag.
    if (receiving.exchange(true))
        return send_error(conn, 409, "another upload is under way");
    // Releases the flag on every way out from here, exceptions included. It stays taken through
    // slot.load as well, not just while data is received.
    struct Done {
        ~Done() { receiving.store(false); }
    } done;
    Upload upload;
    try {
        upload.incoming = slot.store().new_incoming();
    } catch (const std::exception &e) {
        return send_error(conn, 500, e.what());
    }
    mg_form_data_handler handler{field_found, field_get, field_store, &upload};
    const int fields = mg_handle_form_request(conn, &handler);
    // A fault recorded by a callback is more exact than this general one and is kept.
    if (upload.error.empty() && fields < 0)
        upload.error = "the upload was cut short or is not well-formed multipart data";
    // Without a "cold" field, field stays empty and cold stays false. A field sent with an empty
    // value matches none of the four words and is refused.
    if (upload.error.empty() && upload.field == "cold") {
        upload.cold = upload.value == "true" || upload.value == "1";
        if (!upload.cold && upload.value != "false" && upload.value != "0")
            upload.error = "\"cold\" must be true, false, 1 or 0";
    }
    std::error_code ec;
    // Looks for the final name, which exists only after field_store's rename, so a module left as
    // ".part" counts as missing.
    if (upload.error.empty() && !fs::is_regular_file(upload.incoming / ProgramStore::module_file_name(), ec)) {
        if (upload.module_sent) {
            // The field came but its file is not there: the store could not
            // take it (a full disk, a read-only file system).
            upload.error = "the program store could not take the upload: " + storage_reason(upload.incoming);
            upload.status = 507;
        } else {
            upload.error = "the upload holds no \"module\" file";
        }
    }
    if (!upload.error.empty()) {
        // Up to this point the incoming folder is this function's to remove; on success it is
        // handed to slot.load and not touched here again.
        ProgramStore::discard(upload.incoming);
        return send_error(conn, upload.status, upload.error);
    }
    return send_answer(conn, slot.load(upload.incoming, upload.cold, owner, upload.module_name), slot, session);
}

} // namespace

// The slash in the prefix keeps a path such as "/api/programs" out. serve_program_request relies
// on this test when it cuts the command off the path.
bool is_program_path(std::string_view path) { return path == "/api/program" || path.starts_with("/api/program/"); }

json program_json(const ProgramInfo &info)
{
    const auto or_null = [](const std::string &text) { return text.empty() ? json(nullptr) : json(text); };
    // Made an array explicitly, since a default json value is null and an empty store must read as
    // [].
    json store = json::array();
    for (const StoreEntryInfo &e : info.store)
        store.push_back({{"entry", e.entry},
                         {"name", or_null(e.about.name)},
                         {"size", e.about.size},
                         {"sha256", or_null(e.about.sha256)},
                         {"time", e.about.time > 0 ? json(e.about.time) : json(nullptr)},
                         {"owner", or_null(e.about.owner)},
                         {"outcome", e.outcome}});
    // Unknown values go out as null rather than "" or 0, so a page can tell them from real ones;
    // entry is an optional, which keeps an entry 0 distinct from none.
    return {{"store", store},{"state", program_state_name(info.state)},
            {"module", info.files.module},
            {"variables", or_null(info.files.variables)},
            {"modbus_map", or_null(info.files.modbus_map)},
            {"sha256", or_null(info.sha256)},
            {"size", info.size},
            {"file_time", info.file_time},
            {"plc_id", info.plc_id ? json(*info.plc_id) : json(nullptr)},
            {"started_at", info.started_at > 0 ? json(info.started_at) : json(nullptr)},
            {"retain", or_null(info.retain)},
            {"run", or_null(info.run_id)},
            {"entry", info.entry ? json(*info.entry) : json(nullptr)},
            {"can_roll_back", info.can_roll_back},
            {"last_error", or_null(info.last_error)},
            {"waiting", or_null(info.waiting)}};
}

// Expects a path for which is_program_path is true. Method, then command name, then body are
// checked in that order, and the slot is not asked to do anything until all have passed.
int serve_program_request(mg_connection *conn, const mg_request_info &request, std::string_view path,
                          ProgramSlot &slot, const Session &session, const std::string &owner)
{
    answer_run = session.run_id();
    const std::string_view method = request.request_method ? request.request_method : "";
    if (path == "/api/program" && method == "GET")
        return send(conn, 200, {{"program", program_json(slot.info())}});
    if (method != "POST")
        return send_error(conn, 405, "use " + std::string(path == "/api/program" ? "GET or POST" : "POST") +
                                         " for " + std::string(path));
    if (path == "/api/program")
        return serve_upload(conn, request, slot, session, owner);
    // The prefix has 13 characters, so "/api/program/stop" leaves "stop"; a bare "/api/program/"
    // leaves an empty command, which gets the 404 below.
    const std::string_view command = path.substr(std::string_view("/api/program/").size());
    // This list and the choice at the end belong together: the last branch there is rollback, so a
    // name added here alone would run a rollback.
    if (command != "stop" && command != "start" && command != "restart" && command != "rollback" && command != "reset")
        return send_error(conn, 404, "no such resource");
    std::string why;
    const std::optional<bool> cold = read_cold_flag(conn, request, why);
    // Tests whether there is an answer at all, not its value: a plain false is a valid flag and
    // goes on.
    if (!cold)
        return send_error(conn, why.starts_with("the body may") ? 413 : 400, why);
    // An explicit {"cold": false} is accepted for these two, since it asks for nothing they cannot
    // do.
    if (*cold && (command == "stop" || command == "rollback"))
        return send_error(conn, 400, "\"cold\" applies to start, restart and reset only");
    const SlotAnswer answer = command == "stop"      ? slot.stop(owner)
                              : command == "start"   ? slot.start(*cold, owner)
                              : command == "restart" ? slot.restart(*cold, owner)
                              : command == "reset"   ? slot.reset(*cold, owner)
                                                     : slot.rollback(owner);
    return send_answer(conn, answer, slot, session);
}

} // namespace plc_host::web
