// SPDX-License-Identifier: Apache-2.0
// user_command.cpp - "plc-host user ..." (user_command.h): read the users
// file, change one user, write it back whole, and audit the change.
#include "host/os/utf8_path.h"
#include "host/app/user_command.h"

#include "host/app/exit_status.h"
#include "host/frontend/users.h"
#include "host/session/audit_trail.h"
#include "host/session/error.h"

#include <pwd.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <iostream>

namespace plc_host {
namespace {

namespace fs = std::filesystem;

// One line of standard input; without echo, asked twice, on a terminal.
std::string read_password(const std::string &name)
{
    // The piped and the terminal path share this reader. Only a failed read or the end of the
    // input throws; a line that is present but empty comes back as an empty string.
    const auto line = [] {
        std::string text;
        if (!std::getline(std::cin, text))
            throw HostError(ErrorKind::BadInput, "no password on standard input");
        // getline strips the newline alone, so input with CRLF endings would leave a carriage
        // return that goes into the hash: "abc\r\n" must come out as "abc".
        if (!text.empty() && text.back() == '\r')
            text.pop_back();
        return text;
    };
    // Piped input gets no prompt and no second question, so a script feeds exactly one line.
    if (!::isatty(STDIN_FILENO))
        return line();
    // Saved before anything changes; both ways out of the block below put these settings back.
    termios before{};
    ::tcgetattr(STDIN_FILENO, &before);
    termios quiet = before;
    // Only the echo bit is cleared, so line editing such as backspace keeps working. TCSAFLUSH
    // also drops keys typed before the prompt, which would otherwise be read as part of the
    // password.
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    std::string first, second;
    try {
        // Prompts go to standard error to keep them out of redirected output. The Enter key is not
        // echoed either, hence the newline that each later message prints itself.
        std::cerr << "password for " << name << ": " << std::flush;
        first = line();
        std::cerr << "\nthe same again: " << std::flush;
        second = line();
        std::cerr << "\n";
    } catch (...) {
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &before);
        // Passed on only after echo is back; otherwise the shell would go on hiding what the user
        // types.
        throw;
    }
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &before);
    // Compared after the terminal is restored, so this throw needs no clean-up of its own.
    if (first != second)
        throw HostError(ErrorKind::BadInput, "the two passwords differ; nothing changed");
    return first;
}

std::string who_runs_this()
{
    // The entry lies in storage owned by the C library, so the name is copied out at once. An
    // effective uid without an account entry still gives a usable text, such as "command line uid
    // 1000".
    const passwd *entry = ::getpwuid(::geteuid());
    return "command line " + (entry && entry->pw_name ? std::string(entry->pw_name)
                                                      : "uid " + std::to_string(::geteuid()));
}

// Run as root on a retain directory of the service's user: a trail this
// command began stays the service's to write.
void keep_owner_of_folder(const std::string &file, const std::string &folder)
{
    struct stat dir_info{}, file_info{};
    // The order matters: the cheap uid test ends the work for ordinary users, and each stat must
    // succeed before its result is read. lstat does not follow links, so a symbolic link fails the
    // regular-file test and its target is never handed to the folder's owner.
    if (::geteuid() != 0 || ::stat(folder.c_str(), &dir_info) != 0 || dir_info.st_uid == 0 ||
        ::lstat(file.c_str(), &file_info) != 0 || !S_ISREG(file_info.st_mode) || file_info.st_uid != 0)
        return;
    // A warning and no error: the user change and its audit line are already written by now.
    if (::chown(file.c_str(), dir_info.st_uid, dir_info.st_gid) != 0)
        std::cerr << "warning: " << file << " stays root's: " << std::strerror(errno) << "\n";
}

// The reference points into the vector, so it holds only until an element is added or erased.
User &find(std::vector<User> &users, const std::string &name, const std::string &path)
{
    const auto it = std::find_if(users.begin(), users.end(), [&](const User &u) { return u.name == name; });
    if (it == users.end())
        throw HostError(ErrorKind::NotFound, "no user '" + name + "' in " + path);
    return *it;
}

Role checked_role(const std::string &text)
{
    const auto role = parse_role(text);
    if (!role)
        throw HostError(ErrorKind::BadInput, "unknown role '" + text + "' (viewer, operator or engineer)");
    return *role;
}

// The change, applied to users; what the audit line says of it.
std::string apply(const std::string &action, const UserCommandOptions &options, std::vector<User> &users,
                  const std::string &path)
{
    const std::string &name = options.name;
    if (action == "add") {
        // Name, role and duplicate are checked before the password is read, so nobody types one
        // for a request that is then refused.
        if (const auto fault = user_name_fault(name))
            throw HostError(ErrorKind::BadInput, *fault);
        const Role role = checked_role(options.role);
        if (std::any_of(users.begin(), users.end(), [&](const User &u) { return u.name == name; }))
            throw HostError(ErrorKind::Conflict, "user '" + name + "' exists already in " + path);
        // With --no-password, read_password is not called and the hash stays empty, which "list"
        // shows as "(no password)". The token hash starts empty too, until the "token" action
        // fills it.
        users.push_back({name, role, options.no_password ? "" : hash_password(read_password(name)), ""});
        return "added as " + std::string(role_name(role));
    }
    // The remaining actions need an existing user; an unknown name ends here, before any prompt or
    // new token.
    User &user = find(users, name, path);
    if (action == "passwd") {
        user.password_hash = hash_password(read_password(name));
        return "password changed";
    }
    if (action == "remove") {
        // Erasing needs an iterator, so the user is looked up again. The reference above is no
        // longer valid after this line.
        users.erase(std::find_if(users.begin(), users.end(), [&](const User &u) { return u.name == name; }));
        return "removed";
    }
    // token: shown once, on standard output; only its hash is kept.
    const std::string token = new_api_token();
    // Each user has one token hash, so the new one overwrites the old.
    user.token_hash = api_token_hash(token);
    // The token is alone on standard output, so a script can capture it; the explanation goes to
    // standard error.
    std::cout << token << std::endl;
    std::cerr << "the API token of " << name << " (shown only now; send it as 'Authorization: Bearer TOKEN')\n";
    return "new API token";
}

int run(const std::string &action, const UserCommandOptions &options, const std::string &host_dir)
{
    const std::string dir_option = !options.dir.empty() ? options.dir : host_dir;
    // A --dir given to the subcommand wins over the host's. Normalising works on the text alone:
    // "/srv/a/../b" becomes "/srv/b" without looking at links.
    const fs::path dir = fs::absolute(dir_option.empty() ? fs::path(".") : utf8_path(dir_option)).lexically_normal();
    // A relative --http-users is resolved against the working directory, not against --dir; the
    // audit trail stays in --dir either way.
    const std::string path =
        options.users_file.empty() ? (dir / kUsersFileName).string() : fs::absolute(options.users_file).string();
    std::vector<User> users = load_users(path);
    if (action == "list") {
        for (const User &user : users)
            std::cout << user.name << " " << role_name(user.role)
                      << (user.password_hash.empty() ? " (no password)" : "")
                      << (user.token_hash.empty() ? "" : " (API token)") << "\n";
        return kExitOk;
    }
    // A refused change throws here, before the file is touched.
    const std::string what = apply(action, options, users, path);
    std::error_code ec;
    // With ec passed in, a failure does not throw, and the save is attempted regardless.
    fs::create_directories(utf8_path(path).parent_path(), ec);
    save_users(path, users);
    std::cerr << "user " << options.name << ": " << what << " (" << path << ")\n";
    AuditTrail trail([](const std::string &message) { std::cerr << "warning: " << message << "\n"; });
    trail.open(dir.string());
    const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    trail.append({{who_runs_this(), "user", options.name, what, ""}}, now);
    // Must follow the append: a trail not yet on disk would fail the lstat and keep root as its
    // owner.
    keep_owner_of_folder((dir / "audit.jsonl").string(), dir.string());
    return kExitOk;
}

} // namespace

void register_user_command(CLI::App &app, UserCommandOptions &options)
{
    CLI::App *user = app.add_subcommand("user", "manage the users of the web panel (no module is loaded)");
    // run_user_command takes the first parsed subcommand without a check and relies on this.
    user->require_subcommand(1);
    user->add_option("--http-users", options.users_file, "the users file (default: http-users in --dir)");
    user->add_option("--dir", options.dir, "the retain directory (default: the working directory)");
    CLI::App *add = user->add_subcommand("add", "a new user; the password from the terminal or standard input");
    add->add_option("NAME", options.name)->required();
    add->add_option("ROLE", options.role, "viewer, operator or engineer")->required();
    add->add_flag("--no-password", options.no_password, "no sign-in, only an API token (for scripts)");
    user->add_subcommand("passwd", "a new password for the user")->add_option("NAME", options.name)->required();
    user->add_subcommand("remove", "remove the user")->add_option("NAME", options.name)->required();
    user->add_subcommand("list", "the users and their roles");
    user->add_subcommand("token", "a new API token for the user, shown once (the old one ends)")
        ->add_option("NAME", options.name)
        ->required();
    // The empty filter yields all defined subcommands, while the call without arguments yields the
    // parsed ones. Falling through lets "user list --dir X" find the option on the parent.
    for (CLI::App *sub : user->get_subcommands({}))
        sub->fallthrough();
    user->fallthrough();
    options.command = user;
}

std::optional<int> run_user_command(const UserCommandOptions &options, const std::string &host_dir)
{
    // Either case tells the caller that no user command was asked for.
    if (!options.command || !options.command->parsed())
        return std::nullopt;
    const std::string action = options.command->get_subcommands().front()->get_name();
    try {
        return run(action, options, host_dir);
    } catch (const HostError &e) {
        std::cerr << "plc-host user " << action << ": " << e.what() << "\n";
        return exit_status_of(e.kind());
    }
}

} // namespace plc_host
