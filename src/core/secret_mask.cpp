// The secret masker: held secrets by value, then a table of token shapes and secret-named values,
// each a linear-time RE2 pattern.
#include "core/secret_mask.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "core/text_util.hpp"

namespace morvet {

namespace {

struct HeldSecrets {
  std::mutex mu;
  std::map<std::string, std::vector<std::string>, std::less<>> slots;
  std::vector<std::string> values;  // of every slot, longest first, no duplicates
};

// Both tables live as long as the process: threads still log while static destructors run at exit.
HeldSecrets& held_secrets() {
  static HeldSecrets* h = new HeldSecrets;
  return *h;
}

void sort_longest_first(std::vector<std::string>& values) {
  std::sort(values.begin(), values.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() > b.size() : a < b;
  });
  values.erase(std::unique(values.begin(), values.end()), values.end());
}

// A pattern, the group it masks (0: the whole match) and the group holding the name that must say
// secret (0: none).
struct Shape {
  const char* pattern;
  int mask_group;
  int name_group;
};

constexpr Shape kShapes[] = {
    // GitHub personal, OAuth, user-to-server, server-to-server and refresh tokens; fine-grained PATs.
    {R"((?:ghp|gho|ghu|ghs|ghr)_[A-Za-z0-9]{20,})", 0, 0},
    {R"(github_pat_[A-Za-z0-9_]{20,})", 0, 0},
    // AWS access key ids (long-term and temporary).
    {R"(\b(?:AKIA|ASIA)[A-Z0-9]{16}\b)", 0, 0},
    // Slack bot, user, app and refresh tokens.
    {R"(xox[abposr]-[A-Za-z0-9-]{10,})", 0, 0},
    // Telegram bot tokens: the bot's number, a colon, 35 token characters.
    {R"(\b[0-9]{8,10}:[A-Za-z0-9_-]{35})", 0, 0},
    // JSON Web Tokens: two base64url JSON parts and a signature.
    {R"(eyJ[A-Za-z0-9_-]+\.eyJ[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+)", 0, 0},
    // The token after "Bearer", wherever it stands.
    {R"((?i)\bbearer\s+([A-Za-z0-9._~+/=-]{8,}))", 1, 0},
    // The user info of a URL: "scheme://user:password@host".
    {R"([A-Za-z][A-Za-z0-9+.-]*://([^/?#"'<>\x00-\x20]*)@)", 1, 0},
    // A JSON member (or one escaped inside a JSON string) whose name says secret.
    {R"(\\?"([A-Za-z0-9_.-]{1,64})\\?"\s*:\s*\\?"((?:[^"\\]|\\[^"])*))", 2, 1},
    // name=value: URL query parameters, settings texts, environment lines.
    {R"(([A-Za-z0-9_.-]{1,64})[ \t]*=[ \t]*["']?([^\s&"'<>,;]+))", 2, 1},
    // name: value, when the value looks like a token rather than a count or a word.
    {R"(([A-Za-z0-9_.-]{1,64})[ \t]*:[ \t]*["']?([A-Za-z0-9/+=._~-]{8,}))", 2, 1},
};

const std::vector<std::unique_ptr<RE2>>& compiled_shapes() {
  static const auto* res = [] {
    auto* out = new std::vector<std::unique_ptr<RE2>>;
    RE2::Options options;
    options.set_log_errors(false);
    for (const Shape& s : kShapes) out->push_back(std::make_unique<RE2>(s.pattern, options));
    return out;
  }();
  return *res;
}

std::string_view piece_view(const re2::StringPiece& p) { return std::string_view(p.data(), p.size()); }

std::string apply_shape(std::string_view text, const RE2& re, const Shape& shape) {
  if (!re.ok()) return std::string(text);
  const int groups = re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> g(static_cast<size_t>(groups));
  const re2::StringPiece input(text.data(), text.size());
  std::string out;
  size_t copied = 0;
  size_t pos = 0;
  while (pos <= text.size() && re.Match(input, pos, text.size(), RE2::UNANCHORED, g.data(), groups)) {
    const size_t start = static_cast<size_t>(g[0].data() - text.data());
    const re2::StringPiece& target = g[static_cast<size_t>(shape.mask_group)];
    const bool named = shape.name_group == 0 || name_says_secret(piece_view(g[static_cast<size_t>(shape.name_group)]));
    const size_t target_at = target.data() ? static_cast<size_t>(target.data() - text.data()) : start;
    if (named && !target.empty()) {
      out.append(text.substr(copied, target_at - copied));
      out.append(kRedactedMarker);
      copied = target_at + target.size();
      pos = std::max(copied, start + 1);
    } else {
      // A value of a name that says nothing may itself hold a secret pair: look again from the value.
      pos = std::max(shape.mask_group != 0 ? target_at : start + g[0].size(), start + 1);
    }
  }
  if (copied == 0) return std::string(text);
  out.append(text.substr(copied));
  return out;
}

void replace_every(std::string& text, const std::string& needle) {
  if (needle.size() < kMinRedactedSecretBytes || text.find(needle) == std::string::npos) return;
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  for (size_t hit; (hit = text.find(needle, pos)) != std::string::npos; pos = hit + needle.size()) {
    out.append(text, pos, hit - pos);
    out.append(kRedactedMarker);
  }
  out.append(text, pos, std::string::npos);
  text = std::move(out);
}

bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_lower_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool is_alnum(char c) { return is_upper(c) || is_lower_or_digit(c); }

// The name's words in lower case: cut at every other character and where a capital follows a small
// letter or digit ("apiKey" gives "api", "key").
std::vector<std::string> name_words(std::string_view name) {
  std::vector<std::string> words;
  std::string cur;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (!is_alnum(c)) {
      if (!cur.empty()) words.push_back(std::move(cur));
      cur.clear();
      continue;
    }
    if (is_upper(c) && i > 0 && is_lower_or_digit(name[i - 1]) && !cur.empty()) {
      words.push_back(std::move(cur));
      cur.clear();
    }
    cur.push_back(is_upper(c) ? static_cast<char>(c - 'A' + 'a') : c);
  }
  if (!cur.empty()) words.push_back(std::move(cur));
  return words;
}

bool is_secret_word(const std::string& w) {
  static constexpr std::string_view kWords[] = {"passwd", "pwd", "apikey", "authorization", "credential",
                                                "credentials", "privatekey", "accesskey", "secretkey"};
  return ends_with(w, "token") || w.find("secret") != std::string::npos || w.find("password") != std::string::npos ||
         std::find(std::begin(kWords), std::end(kWords), w) != std::end(kWords);
}

// Words that make a secret-sounding name speak of something about the secret, not the secret itself.
bool is_about_word(const std::string& w) {
  static constexpr std::string_view kWords[] = {"count", "limit", "max", "min", "total", "type", "usage",
                                                "url", "uri", "endpoint", "path", "file", "name", "id",
                                                "ids", "expiry", "expires", "len", "length", "size",
                                                "kind", "mode", "set", "present", "configured", "tail", "head",
                                                "prefix", "suffix", "hint", "hash", "fingerprint", "masked",
                                                "source"};
  return std::find(std::begin(kWords), std::end(kWords), w) != std::end(kWords);
}

}  // namespace

void hold_secret_values(std::string_view slot, const std::vector<std::string>& values) {
  std::vector<std::string> kept;
  for (const auto& v : values) {
    if (v.size() >= kMinRedactedSecretBytes) kept.push_back(v);
  }
  HeldSecrets& h = held_secrets();
  std::lock_guard<std::mutex> g(h.mu);
  auto it = h.slots.find(slot);
  if (it == h.slots.end()) {
    if (kept.empty()) return;
    it = h.slots.emplace(std::string(slot), std::vector<std::string>{}).first;
  }
  if (it->second == kept) return;
  it->second = std::move(kept);
  h.values.clear();
  for (const auto& [name, vs] : h.slots) h.values.insert(h.values.end(), vs.begin(), vs.end());
  sort_longest_first(h.values);
}

std::vector<std::string> held_secret_values() {
  HeldSecrets& h = held_secrets();
  std::lock_guard<std::mutex> g(h.mu);
  return h.values;
}

bool name_says_secret(std::string_view name) {
  const std::vector<std::string> words = name_words(name);
  if (words.empty()) return false;
  if (std::any_of(words.begin(), words.end(), is_about_word)) return false;
  return words.back() == "key" || std::any_of(words.begin(), words.end(), is_secret_word);
}

std::string mask_secret_shapes(std::string_view text) {
  const auto& res = compiled_shapes();
  std::string work(text);
  for (size_t i = 0; i < res.size(); ++i) work = apply_shape(work, *res[i], kShapes[i]);
  return work;
}

std::string mask_secrets(std::string_view text, const std::vector<std::string>& secrets) {
  std::vector<std::string> all = held_secret_values();
  all.insert(all.end(), secrets.begin(), secrets.end());
  sort_longest_first(all);
  std::string work(text);
  for (const auto& s : all) replace_every(work, s);
  return mask_secret_shapes(work);
}

}  // namespace morvet
