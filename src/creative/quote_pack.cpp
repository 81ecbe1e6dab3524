// Quote packs: the heading, one line per record with its link label, and the saved file.
#include "creative/quote_pack.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <system_error>

#include "core/file_io.hpp"
#include "core/text_util.hpp"
#include "core/time_format.hpp"

namespace morvet {

namespace {

namespace fs = std::filesystem;

std::string link_label(const EvidenceRecord& r) {
  const auto target = r.url ? markdown_link_target(*r.url) : std::nullopt;
  if (!target) return "无链接·unverified";
  return (r.verified ? "[链接](" : "[链接·未验证](") + *target + ")";
}

}  // namespace

Json to_json(const QuotePack& p) { return Json{{"markdown", p.markdown}, {"path", p.path}, {"count", p.count}}; }

std::string escape_markdown_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r') {
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
      out.push_back(' ');
    } else if (c == '\n') {
      out.push_back(' ');
    } else {
      if (std::string_view("\\`*_[]<>~").find(c) != std::string_view::npos) out.push_back('\\');
      out.push_back(c);
    }
  }
  return out;
}

std::optional<std::string> markdown_link_target(std::string_view url) {
  const std::string lower = ascii_lower(url.substr(0, 8));
  if (!starts_with(lower, "https://") && !starts_with(lower, "http://")) return std::nullopt;
  std::string out;
  for (const char ch : url) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == 0x7F || ch == '(' || ch == ')' || ch == '<' || ch == '>' || ch == '\\' || ch == '`') {
      out += fmt::format("%{:02X}", c);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

std::string quote_pack_line(size_t number, const EvidenceRecord& r) {
  const std::string excerpt = r.text ? utf8_first_chars(*r.text, 160) : std::string();
  return fmt::format("{}. @{} ({}) — 「{}」 `{}`\n", number, escape_markdown_text(r.author.value_or("unknown")),
                     link_label(r), escape_markdown_text(excerpt), r.evidenceId);
}

Result<QuotePack> build_quote_pack(const std::vector<std::string>& ids, const std::optional<std::string>& title) {
  auto records = get_evidence_by_ids(ids);
  if (!records) return fail(records.error());
  if (records->empty()) return fail("no evidence found for given ids");
  std::string heading = title ? std::string(trim_unicode(*title)) : std::string();
  if (heading.empty()) heading = "X 证据包";
  std::string doc = fmt::format("## {} · {}\n\n", heading, local_time_text("%Y-%m-%d"));
  for (size_t i = 0; i < records->size(); ++i) doc += quote_pack_line(i + 1, (*records)[i]);

  const fs::path dir = evidence_packs_dir();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail("packs dir: " + ec.message());
  const std::string stamp = local_time_text("%Y%m%d-%H%M%S");
  // Two packs in the same second each get a file of their own.
  for (int n = 1; n < 1000; ++n) {
    const fs::path file = dir / (n == 1 ? fmt::format("pack-{}.md", stamp) : fmt::format("pack-{}-{}.md", stamp, n));
    const int err = write_new_file(file, doc);
    if (err == EEXIST) continue;
    if (err != 0) return fail("write pack: " + errno_text(err));
    return QuotePack{doc, path_text(file), records->size()};
  }
  return fail("write pack: " + errno_text(EEXIST));
}

}  // namespace morvet
