// The token shapes and secret-named values, found in one left-to-right pass over the text (each shape is
// looked for only where its first byte or its separator stands), and the judgement of secret names.
#include "core/secret_shapes.hpp"

#include <algorithm>
#include <string_view>

#include "core/secret_cover.hpp"
#include "core/text_util.hpp"

namespace morvet {

namespace {

bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_lower_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool is_alnum(char c) { return is_upper(c) || is_lower_or_digit(c); }

// Calls word(w) with each of the name's words in lower case: cut at every other character and where a
// capital follows a small letter or digit ("apiKey" gives "api", "key"). No allocation for words of
// up to 64 bytes: names are judged for every `name=` of every log line.
template <class F>
void for_each_name_word(std::string_view name, F word) {
  char buf[64];
  std::string long_word;
  size_t len = 0;
  auto flush = [&] {
    if (len == 0) return;
    word(len <= sizeof buf ? std::string_view(buf, len) : std::string_view(long_word));
    len = 0;
    long_word.clear();
  };
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (!is_alnum(c)) {
      flush();
      continue;
    }
    if (is_upper(c) && i > 0 && is_lower_or_digit(name[i - 1])) flush();
    const char lower = is_upper(c) ? static_cast<char>(c - 'A' + 'a') : c;
    if (len < sizeof buf) buf[len] = lower;
    if (len == sizeof buf) long_word.assign(buf, len);
    if (len >= sizeof buf) long_word.push_back(lower);
    ++len;
  }
  flush();
}

bool is_secret_word(std::string_view w) {
  static constexpr std::string_view kWords[] = {"passwd",      "pwd",        "apikey",    "authorization", "credential",
                                                "credentials", "privatekey", "accesskey", "secretkey"};
  return ends_with(w, "token") || w.find("secret") != std::string_view::npos ||
         w.find("password") != std::string_view::npos ||
         std::find(std::begin(kWords), std::end(kWords), w) != std::end(kWords);
}

// Words that make a secret-sounding name speak of something about the secret, not the secret itself.
bool is_about_word(std::string_view w) {
  static constexpr std::string_view kWords[] = {
      "count",    "limit",  "max",  "min",  "total",       "type",    "usage",      "url",     "uri",
      "endpoint", "path",   "file", "name", "id",          "ids",     "expiry",     "expires", "len",
      "length",   "size",   "kind", "mode", "set",         "present", "configured", "tail",    "head",
      "prefix",   "suffix", "hint", "hash", "fingerprint", "masked",  "source"};
  return std::find(std::begin(kWords), std::end(kWords), w) != std::end(kWords);
}

// Whether the name holds, in any case, a stem that every secret word holds: most names do not.
bool may_say_secret(std::string_view name) {
  static constexpr std::string_view kStems[] = {"key", "token",         "secret",    "passw",
                                                "pwd", "authorization", "credential"};
  for (size_t i = 0; i < name.size(); ++i) {
    for (std::string_view stem : kStems) {
      if (name.size() - i < stem.size()) continue;
      size_t k = 0;
      while (k < stem.size() && (name[i + k] | 0x20) == stem[k]) ++k;
      if (k == stem.size()) return true;
    }
  }
  return false;
}

constexpr auto shape_alnum = [](char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
};
constexpr auto shape_digit = [](char c) { return c >= '0' && c <= '9'; };
constexpr auto shape_word = [](char c) { return shape_alnum(c) || c == '_'; };
constexpr auto shape_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; };
constexpr auto shape_blank = [](char c) { return c == ' ' || c == '\t'; };
constexpr auto name_char = [](char c) { return shape_alnum(c) || c == '_' || c == '.' || c == '-'; };
constexpr auto upper_or_digit = [](char c) { return (c >= 'A' && c <= 'Z') || shape_digit(c); };
constexpr auto pat_char = [](char c) { return shape_word(c); };
constexpr auto slack_char = [](char c) { return shape_alnum(c) || c == '-'; };
constexpr auto base64url_char = [](char c) { return shape_word(c) || c == '-'; };
constexpr auto bearer_char = [](char c) {
  return shape_alnum(c) || c == '.' || c == '_' || c == '~' || c == '+' || c == '/' || c == '=' || c == '-';
};
constexpr auto scheme_char = [](char c) { return shape_alnum(c) || c == '+' || c == '.' || c == '-'; };
constexpr auto userinfo_char = [](char c) {
  const auto u = static_cast<unsigned char>(c);
  return u > 0x20 && c != '/' && c != '?' && c != '#' && c != '"' && c != '\'' && c != '<' && c != '>';
};
constexpr auto assign_value_char = [](char c) {
  return !shape_space(c) && c != '&' && c != '"' && c != '\'' && c != '<' && c != '>' && c != ',' && c != ';';
};
constexpr auto colon_value_char = [](char c) {
  return shape_alnum(c) || c == '/' || c == '+' || c == '=' || c == '.' || c == '_' || c == '~' || c == '-';
};
bool lower_is(char c, char lower) { return c == lower || c == lower - 'a' + 'A'; }

constexpr size_t kMaxNameBytes = 64;

struct TriggerTable {
  bool at[256] = {};
  constexpr TriggerTable() {
    for (char c : std::string_view("gAxebB:=0123456789")) at[static_cast<unsigned char>(c)] = true;
  }
};
constexpr TriggerTable kTriggers;

class ShapeScan {
 public:
  ShapeScan(std::string_view text, MaskCover& cover) : t_(text), cover_(cover) {}

  void run() {
    const size_t n = t_.size();
    for (size_t i = 0; i < n; ++i) {
      const char c = t_[i];
      if (!kTriggers.at[static_cast<unsigned char>(c)]) continue;
      switch (c) {
        case 'g': github(i); break;
        case 'A': aws(i); break;
        case 'x': slack(i); break;
        case 'e': jwt(i); break;
        case 'b':
        case 'B': bearer(i); break;
        case ':':
          user_info(i);
          json_member(i);
          named_value(kColon, i);
          break;
        case '=': named_value(kAssign, i); break;
        default: telegram(i); break;
      }
    }
  }

 private:
  enum Shape { kGithub, kGithubPat, kAws, kSlack, kTelegram, kJwt, kBearer, kUserInfo, kJson, kAssign, kColon, kCount };

  template <class Pred>
  size_t run_end(size_t from, Pred pred) const {
    while (from < t_.size() && pred(t_[from])) ++from;
    return from;
  }
  bool at(size_t i, std::string_view s) const {
    if (i > t_.size() || t_.size() - i < s.size()) return false;
    for (size_t k = 0; k < s.size(); ++k) {
      if (t_[i + k] != s[k]) return false;
    }
    return true;
  }
  bool boundary_before(size_t i) const { return i == 0 || !shape_word(t_[i - 1]); }
  bool open(Shape s, size_t start) const { return start >= resume_[s]; }

  // A match from `start` whose masked part is [begin, end); the shape looks again behind it.
  void masked(Shape s, size_t start, size_t begin, size_t end) {
    cover_.add(begin, end);
    resume_[s] = std::max(end, start + 1);
  }
  // A match that masks nothing: a value of a name that says nothing may itself hold a secret pair.
  void passed(Shape s, size_t start, size_t value) { resume_[s] = std::max(value, start + 1); }

  bool says_secret(std::string_view name) {
    if (name.size() != last_name_.size() || !std::equal(name.begin(), name.end(), last_name_.begin())) {
      last_name_ = name;
      last_secret_ = name_says_secret(name);
    }
    return last_secret_;
  }

  void github(size_t i) {
    if (open(kGithub, i) && at(i, "gh") && i + 3 < t_.size() && t_[i + 3] == '_' &&
        std::string_view("pousr").find(t_[i + 2]) != std::string_view::npos) {
      const size_t e = run_end(i + 4, shape_alnum);
      if (e - (i + 4) >= 20) masked(kGithub, i, i, e);
    }
    if (open(kGithubPat, i) && at(i, "github_pat_")) {
      const size_t e = run_end(i + 11, pat_char);
      if (e - (i + 11) >= 20) masked(kGithubPat, i, i, e);
    }
  }

  void aws(size_t i) {
    if (!open(kAws, i) || !boundary_before(i) || !(at(i, "AKIA") || at(i, "ASIA"))) return;
    if (i + 20 > t_.size() || run_end(i + 4, upper_or_digit) < i + 20) return;
    if (i + 20 < t_.size() && shape_word(t_[i + 20])) return;
    masked(kAws, i, i, i + 20);
  }

  void slack(size_t i) {
    if (!open(kSlack, i) || !at(i, "xox") || i + 4 >= t_.size() || t_[i + 4] != '-' ||
        std::string_view("abposr").find(t_[i + 3]) == std::string_view::npos) {
      return;
    }
    const size_t e = run_end(i + 5, slack_char);
    if (e - (i + 5) >= 10) masked(kSlack, i, i, e);
  }

  void telegram(size_t i) {
    if (!open(kTelegram, i) || !boundary_before(i)) return;
    const size_t digits = run_end(i, shape_digit) - i;
    if (digits < 8 || digits > 10) return;
    const size_t colon = i + digits;
    if (colon >= t_.size() || t_[colon] != ':' || run_end(colon + 1, base64url_char) < colon + 36) return;
    masked(kTelegram, i, i, colon + 36);
  }

  // Header, payload and signature; a trigger inside a run already judged fails the same way.
  void jwt(size_t i) {
    if (!open(kJwt, i) || i < jwt_fail_until_ || !at(i, "eyJ")) return;
    const size_t r1 = run_end(i + 3, base64url_char);
    size_t r3 = 0;
    if (r1 > i + 3 && at(r1, ".eyJ")) {
      const size_t r2 = run_end(r1 + 4, base64url_char);
      if (r2 > r1 + 4 && at(r2, ".")) r3 = run_end(r2 + 1, base64url_char);
      if (r3 <= r2 + 1) r3 = 0;
    }
    if (r3 == 0) {
      jwt_fail_until_ = r1;
      return;
    }
    masked(kJwt, i, i, r3);
  }

  void bearer(size_t i) {
    if (!open(kBearer, i) || !boundary_before(i) || i + 6 > t_.size()) return;
    static constexpr std::string_view kWord = "bearer";
    for (size_t k = 0; k < kWord.size(); ++k) {
      if (!lower_is(t_[i + k], kWord[k])) return;
    }
    const size_t token = run_end(i + 6, shape_space);
    if (token == i + 6) return;
    const size_t e = run_end(token, bearer_char);
    if (e - token >= 8) masked(kBearer, i, token, e);
  }

  // "scheme://user:password@host": the user info, up to the last "@" before the host's end.
  void user_info(size_t i) {
    if (!at(i, "://")) return;
    size_t s = i;
    while (s > resume_[kUserInfo] && scheme_char(t_[s - 1])) --s;
    while (s < i && !((t_[s] >= 'a' && t_[s] <= 'z') || (t_[s] >= 'A' && t_[s] <= 'Z'))) ++s;
    if (s == i) return;
    const size_t from = i + 3;
    size_t end = run_end(from, userinfo_char);
    while (end > from && t_[end - 1] != '@') --end;
    if (end == from) return;
    const size_t target_end = end - 1;
    if (target_end > from) masked(kUserInfo, s, from, target_end);
    else passed(kUserInfo, s, from);
  }

  // `"name": "value"`, also with the quotes escaped inside a JSON string.
  void json_member(size_t i) {
    size_t p = i;
    while (p > 0 && shape_space(t_[p - 1])) --p;
    if (p < 2 || t_[p - 1] != '"') return;
    const size_t name_end = t_[p - 2] == '\\' ? p - 2 : p - 1;
    size_t name_start = name_end;
    while (name_start > 0 && name_end - name_start <= kMaxNameBytes && name_char(t_[name_start - 1])) --name_start;
    const size_t len = name_end - name_start;
    if (len == 0 || len > kMaxNameBytes || name_start == 0 || t_[name_start - 1] != '"') return;
    const size_t start = name_start - 1;
    if (!open(kJson, start)) return;
    size_t v = run_end(i + 1, shape_space);
    if (at(v, "\\\"")) v += 2;
    else if (at(v, "\"")) v += 1;
    else return;
    if (!says_secret(t_.substr(name_start, len))) return passed(kJson, start, v);
    size_t e = v;
    while (e < t_.size() && t_[e] != '"') {
      if (t_[e] != '\\') ++e;
      else if (e + 1 < t_.size() && t_[e + 1] != '"') e += 2;
      else break;
    }
    if (e > v) masked(kJson, start, v, e);
    else passed(kJson, start, v);
  }

  // `name=value` (queries, settings, environment) and `name: value` of 8 or more token characters.
  void named_value(Shape s, size_t i) {
    size_t p = i;
    while (p > resume_[s] && shape_blank(t_[p - 1])) --p;
    size_t start = p;
    const size_t floor = std::max(resume_[s], p >= kMaxNameBytes ? p - kMaxNameBytes : size_t{0});
    while (start > floor && name_char(t_[start - 1])) --start;
    if (start == p) return;
    size_t v = run_end(i + 1, shape_blank);
    if (v < t_.size() && (t_[v] == '"' || t_[v] == '\'')) ++v;
    const bool assign = s == kAssign;
    const size_t need = assign ? 1 : 8;
    const bool secret = says_secret(t_.substr(start, p - start));
    // Only a secret's value is read to its end; for any other name its first bytes decide.
    size_t e = v;
    const size_t stop = secret ? t_.size() : std::min(t_.size(), v + need);
    while (e < stop && (assign ? assign_value_char(t_[e]) : colon_value_char(t_[e]))) ++e;
    if (secret) e = past_credentials(v, e);
    if (e - v < need) return;
    if (secret) masked(s, start, v, e);
    else passed(s, start, v);
  }

  // "Authorization: Basic <credentials>": a scheme word and what follows it go together.
  size_t past_credentials(size_t v, size_t e) const {
    static constexpr std::string_view kSchemes[] = {"basic", "bearer", "digest"};
    const std::string_view word = t_.substr(v, e - v);
    const bool scheme = std::any_of(std::begin(kSchemes), std::end(kSchemes), [&](std::string_view k) {
      return word.size() == k.size() &&
             std::equal(k.begin(), k.end(), word.begin(), [](char low, char c) { return lower_is(c, low); });
    });
    if (!scheme) return e;
    const size_t w = run_end(e, shape_blank);
    const size_t end = run_end(w, colon_value_char);
    return w > e && end > w ? end : e;
  }

  std::string_view t_;
  MaskCover& cover_;
  size_t resume_[kCount] = {};
  size_t jwt_fail_until_ = 0;
  std::string_view last_name_;
  bool last_secret_ = false;
};

}  // namespace

void cover_secret_shapes(std::string_view text, MaskCover& out) { ShapeScan(text, out).run(); }

bool name_says_secret(std::string_view name) {
  if (!may_say_secret(name)) return false;
  bool about = false, secret = false, last_is_key = false;
  for_each_name_word(name, [&](std::string_view w) {
    about = about || is_about_word(w);
    secret = secret || is_secret_word(w);
    last_is_key = w == "key";
  });
  return !about && (last_is_key || secret);
}

}  // namespace morvet
