// Which files of the application home and of the agent CLI's homes a reader may hand out.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

namespace morvet {

// The folders of the application home whose files the front-end shows ("/"-separated, relative to
// the home). Everything else in the home (stores, keys, sockets, logins, tokens, logs) is private.
const std::vector<std::string>& app_home_shown_folders();

// The agent CLI home that lives inside the application home, relative to it.
inline constexpr const char* kPrivateAgentHome = "agent-home";

// True for a file name that marks a secret wherever it lies in either home: auth.json, a name holding
// "credentials", a JSON name holding "secrets", a lock or a socket.
bool secret_file_name(const std::string& name);

// True for a path of the application home, given relative to it, that no reader may hand out: the
// home itself, anything outside the shown folders, a secret file name anywhere, and the private agent
// home's files that cli_home_private names.
bool app_home_private(const std::filesystem::path& relative);

// True for a path of an agent CLI home, given relative to it, that no reader may hand out: a secret
// file name anywhere, its .morvet.json login and its config.toml (it carries API keys and Bearer
// headers).
bool cli_home_private(const std::filesystem::path& relative);

}  // namespace morvet
