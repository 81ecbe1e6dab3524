// Reading always-on automation files: front matter, slugs, folder listings and run prompts.
#include "automations/profiles.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <map>

#include "core/file_io.hpp"
#include "core/text_util.hpp"
#include "stores/projects.hpp"

namespace morvet {

namespace {

// Turns Markdown files with front matter into profiles and answers what can be run from them.
// Listing a project scans two folders, and each file that is read goes through parse_profile,
// which splits it at its two "---" lines into key entries and a prompt body. Files that cannot be
// read or parsed are left out without an error. The runnable check and the run prompt then work on
// the parsed profile alone, with no further file access.
std::optional<int64_t> parse_budget(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // A lone sign is refused here, and so is anything beyond 19 digits, the length of INT64_MAX.
  if (s.empty() || s.size() > 19) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // Tested before multiplying, since signed overflow is undefined. With v at 922337203685477580,
    // a next digit of 7 just fits and 8 is refused.
    if (v > (INT64_MAX - (c - '0')) / 10) return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return negative ? -v : v;
}

std::string front_matter_value(std::string_view raw) {
  std::string_view value = trim_unicode(raw);
  // A "#" starts a comment only after a space: `daily # note` gives `daily`, while `a#b` stays
  // whole.
  if (auto comment = value.find(" #"); comment != std::string_view::npos) value = trim_unicode(value.substr(0, comment));
  // The length test keeps a single quote character from serving as both the opening and the
  // closing one.
  if (value.size() >= 2 && (value.front() == '\'' || value.front() == '"') && value.back() == value.front())
    value = value.substr(1, value.size() - 2);
  return std::string(value);
}

bool ends_with_md(std::string_view name) {
  return name.size() >= 3 && ascii_lower(name.substr(name.size() - 3)) == ".md";
}

}  // namespace

Json profile_to_json(const AlwaysOnProfile& p) {
  return Json{{"slug", p.slug},
              {"name", p.name},
              {"scheduleText", p.scheduleText},
              {"scheduleSummary", json_or_null(p.scheduleSummary)},
              {"preset", json_or_null(p.preset)},
              {"enabled", p.enabled},
              {"budgetMinutes", json_or_null(p.budgetMinutes)},
              {"prompt", p.prompt},
              {"path", p.path},
              {"owner", p.owner}};
}

// "Daily Report #2!" becomes "daily-report-2": the space adds a "-", the "#" adds no second one,
// and the "-" left by "!" is trimmed.
std::string automation_slug(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80 && std::isalnum(c)) {
      out.push_back(static_cast<char>(std::tolower(c)));
      ++i;
      continue;
    }
    if (!out.empty() && out.back() != '-') out.push_back('-');
    i += c < 0x80 ? 1 : utf8_char_len(text, i);
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  // The text is pure ASCII by now, so the cut cannot split a character.
  if (out.size() > 64) out.resize(64);
  return out;
}

std::optional<AlwaysOnProfile> parse_profile(std::string_view text, const std::filesystem::path& path,
                                             std::string_view owner) {
  std::vector<std::string_view> lines;
  for (size_t start = 0;;) {
    const size_t lf = text.find('\n', start);
    lines.push_back(text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start));
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  if (lines.empty() || trim_unicode(lines[0]) != "---") return std::nullopt;
  size_t close = 0;
  for (size_t i = 1; i < lines.size(); ++i) {
    if (trim_unicode(lines[i]) == "---") {
      close = i;
      break;
    }
  }
  if (close == 0) return std::nullopt;

  const std::string stem = path.stem().string();
  AlwaysOnProfile p;
  // A stem that is not valid UTF-8 is treated as empty, which rejects the file below.
  p.slug = automation_slug(is_valid_utf8(stem) ? stem : std::string());
  if (p.slug.empty()) return std::nullopt;

  std::map<std::string, std::string> entries;
  for (size_t i = 1; i < close; ++i) {
    const std::string_view line = trim_unicode(lines[i]);
    if (line.empty() || line.front() == '#') continue;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    // Only the first colon splits, so `schedule: daily 09:30` keeps its time. Keys ignore case,
    // and a repeated key takes its last value.
    entries[ascii_lower(trim_unicode(line.substr(0, colon)))] = front_matter_value(line.substr(colon + 1));
  }
  auto entry = [&](const char* key) -> const std::string* {
    auto it = entries.find(key);
    return it == entries.end() ? nullptr : &it->second;
  };
  const std::string* name = entry("name");
  p.name = name && !name->empty() ? *name : p.slug;
  // `trigger` counts only when there is no `schedule` key at all; an empty `schedule` still wins.
  if (const std::string* schedule = entry("schedule")) p.scheduleText = *schedule;
  else if (const std::string* trigger = entry("trigger")) p.scheduleText = *trigger;
  if (const std::string* enabled = entry("enabled")) {
    const std::string v = ascii_lower(*enabled);
    // Every other value, even an empty one, leaves the profile enabled.
    p.enabled = !(v == "0" || v == "no" || v == "off" || v == "false");
  }
  if (const std::string* preset = entry("preset"); preset && !preset->empty()) p.preset = *preset;
  if (const std::string* budget = entry("budget")) p.budgetMinutes = parse_budget(*budget);
  // Text that does not parse still yields a profile, so it can be listed, but is_runnable_profile
  // refuses it.
  p.schedule = parse_schedule(trim_unicode(p.scheduleText));
  if (p.schedule) p.scheduleSummary = describe_schedule(*p.schedule);

  std::string body;
  for (size_t i = close + 1; i < lines.size(); ++i) {
    if (i > close + 1) body += '\n';
    body.append(lines[i]);
  }
  p.prompt = std::string(trim_unicode(body));
  p.path = path_text(path);
  p.owner = std::string(owner);
  return p;
}

std::vector<AlwaysOnProfile> scan_profile_folder(const std::filesystem::path& folder, std::string_view owner) {
  std::vector<AlwaysOnProfile> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  // A folder that is missing or cannot be opened gives an empty list.
  if (ec) return out;
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = utf8_lossy(it->path().filename().string());
    if (!ends_with_md(name) || name.front() == '.') continue;
    // Built from the raw file name, because the lossy `name` may differ from what is on disk.
    const auto path = folder / it->path().filename();
    auto text = read_whole_file(path, kSettingsFileCap);
    if (!text || !is_valid_utf8(*text)) continue;
    if (auto p = parse_profile(*text, path, owner)) out.push_back(std::move(*p));
  }
  return out;
}

std::vector<AlwaysOnProfile> list_project_profiles(const std::filesystem::path& root) {
  auto out = scan_profile_folder(root / ".morvet" / "automations", "morvet");
  auto tavo = scan_profile_folder(root / ".tavo" / "automations", "tavo");
  out.insert(out.end(), std::make_move_iterator(tavo.begin()), std::make_move_iterator(tavo.end()));
  // Stable, so files with the same slug, such as "My Job.md" and "my-job.md", keep the order in
  // which they were scanned.
  std::stable_sort(out.begin(), out.end(), [](const AlwaysOnProfile& a, const AlwaysOnProfile& b) {
    if (a.owner != b.owner) return a.owner < b.owner;
    return a.slug < b.slug;
  });
  return out;
}

// Profiles of the "tavo" folder are listed but never runnable.
bool is_runnable_profile(const AlwaysOnProfile& p) {
  return p.owner == "morvet" && p.enabled && p.schedule.has_value() && !trim_unicode(p.prompt).empty();
}

std::string profile_run_prompt(const AlwaysOnProfile& p, std::string_view due) {
  std::string trailer = fmt::format("\u2014 Morvet automation `{}`", p.slug);
  if (p.schedule) trailer += fmt::format(" ({})", describe_schedule(*p.schedule));
  trailer += fmt::format(", due {}", due);
  if (p.budgetMinutes) trailer += fmt::format(", budget {} min", *p.budgetMinutes);
  return fmt::format("{}\n\n{}", p.prompt, trailer);
}

std::optional<std::string> find_project_id_by_root(const std::vector<Project>& projects, std::string_view root) {
  for (const auto& project : projects) {
    // Only the project's side is normalised, so `root` must already be in that form to match.
    if (normalize_path_text(project.path) == root) return project.id;
  }
  return std::nullopt;
}

}  // namespace morvet
