// The context-token table, context_tokens.json and get_updates_buf.txt.
#include "remote_im/channels/weixin_context.hpp"

#include <map>
#include <mutex>

#include "core/file_io.hpp"
#include "core/json_strict.hpp"
#include "core/store_lock.hpp"
#include "core/text_util.hpp"
#include "remote_im/channel_store.hpp"
#include "remote_im/state.hpp"

namespace morvet {

namespace {

// Keeps each peer's latest context token and each instance's poll cursor across restarts. Tokens
// live in a process-wide table guarded by its mutex, with a JSON file per instance behind it:
// saving writes the table and then the file, and a lookup reads the file only when the table has
// no entry. The cursor has no copy in memory here and goes straight to and from its own file.
constexpr const char* kWeixinTokensFile = "context_tokens.json";
constexpr const char* kWeixinCursorFile = "get_updates_buf.txt";

struct WeixinTokenTable {
  std::mutex mu;
  // Instance id, then peer id, to token; hold mu for every access.
  std::map<std::string, std::map<std::string, std::string>> by_instance;
};

WeixinTokenTable& weixin_token_table() {
  static WeixinTokenTable table;
  return table;
}

// The file's tokens: a JSON object of strings, else none.
std::optional<Json> weixin_token_entries(const std::string& text) {
  if (!is_valid_utf8(text)) return std::nullopt;
  auto parsed = parse_json(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  // One value that is not a string voids the whole file, so callers may read any entry as a string
  // without checking it again.
  for (const auto& [k, v] : parsed->items()) {
    if (!v.is_string()) return std::nullopt;
  }
  return std::move(*parsed);
}

// Tokens let anyone holding them answer as the bot: the files are private to the user.
StoreWriteOptions weixin_private_file() {
  StoreWriteOptions o;
  o.mode = 0600;
  return o;
}

}  // namespace

std::optional<std::filesystem::path> weixin_instance_dir(std::string_view instance_id) {
  // The id becomes a directory name, so it is checked before it is joined to the path.
  if (!valid_instance_id(instance_id)) return std::nullopt;
  return remote_im_dir() / "weixin" / std::string(instance_id);
}

void save_context_token(const std::string& instance_id, const std::string& peer_id, const std::string& token) {
  if (peer_id.empty() || token.empty()) return;
  {
    auto& table = weixin_token_table();
    // The lock covers the table only and is released before the file work, so a slow disk does not
    // hold up other peers.
    std::lock_guard<std::mutex> g(table.mu);
    table.by_instance[instance_id][peer_id] = token;
  }
  auto dir = weixin_instance_dir(instance_id);
  if (!dir) return;
  std::error_code ec;
  // The error is dropped on purpose: if the directory is still missing, the write below fails and
  // the token stays in the table.
  std::filesystem::create_directories(*dir, ec);
  (void)update_store_file(
      *dir / kWeixinTokensFile,
      [&](const std::optional<std::string>& current) -> Result<std::optional<std::string>> {
        // The new token is merged into the entries already stored, so other peers keep theirs. A
        // file that does not parse as a token object is replaced by one holding just this entry.
        Json entries = Json::object();
        if (current) {
          if (auto e = weixin_token_entries(*current)) entries = std::move(*e);
        }
        entries[peer_id] = token;
        // The replace handler turns invalid UTF-8 into the replacement character; the default
        // handler would throw.
        return std::optional<std::string>(entries.dump(2, ' ', false, Json::error_handler_t::replace));
      },
      weixin_private_file());
}

std::optional<std::string> lookup_context_token(const std::string& instance_id, const std::string& peer_id) {
  auto& table = weixin_token_table();
  {
    std::lock_guard<std::mutex> g(table.mu);
    auto inst = table.by_instance.find(instance_id);
    if (inst != table.by_instance.end()) {
      auto it = inst->second.find(peer_id);
      if (it != inst->second.end()) return it->second;
    }
  }
  auto dir = weixin_instance_dir(instance_id);
  if (!dir) return std::nullopt;
  auto text = read_whole_file(*dir / kWeixinTokensFile, kSmallFileCap);
  if (!text) return std::nullopt;
  auto entries = weixin_token_entries(*text);
  if (!entries) return std::nullopt;
  auto it = entries->find(peer_id);
  if (it == entries->end()) return std::nullopt;
  std::string token = it->get<std::string>();
  std::lock_guard<std::mutex> g(table.mu);
  table.by_instance[instance_id][peer_id] = token;
  return token;
}

std::optional<std::string> load_weixin_cursor(const std::string& instance_id) {
  auto dir = weixin_instance_dir(instance_id);
  if (!dir) return std::nullopt;
  auto text = read_whole_file(*dir / kWeixinCursorFile, kSmallFileCap);
  // An empty file is valid and gives an empty cursor, which is not the same result as nothing.
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

void save_weixin_cursor(const std::string& instance_id, const std::string& cursor) {
  auto dir = weixin_instance_dir(instance_id);
  if (!dir) return;
  std::error_code ec;
  std::filesystem::create_directories(*dir, ec);
  (void)locked_atomic_write(*dir / kWeixinCursorFile, cursor, weixin_private_file());
}

}  // namespace morvet
