// The strict reader of WeCom's flat callback XML.
#include "remote_im/channels/wecom_xml.hpp"

#include <optional>
#include <string>

namespace morvet {

namespace {

// Reads a callback body into a JSON object of strings in one forward pass without backtracking.
// read_wecom_xml() runs a temporary reader whose document() loop alternates open_tag() and
// content(), each of them cutting what it has read off the front of rest_. The first deviation
// ends the pass with an error, so a caller never gets a partly filled object.
constexpr std::string_view kWecomCdataOpen = "<![CDATA[";
constexpr std::string_view kWecomCdataClose = "]]>";

class WecomXmlReader {
 public:
  explicit WecomXmlReader(std::string_view text) : rest_(text) {}

  Result<Json> document() {
    skip_space();
    if (rest_.starts_with("<?xml")) {
      const auto end = rest_.find("?>");
      if (end == std::string_view::npos) return fail("unterminated XML declaration");
      rest_.remove_prefix(end + 2);
      skip_space();
    }
    if (!take("<xml>")) return fail("no <xml> root element");
    Json fields = Json::object();
    for (;;) {
      skip_space();
      // Tested before open_tag(), which would take the "<" and then fail on the "/".
      if (take("</xml>")) break;
      auto name = open_tag();
      if (!name) return fail(name.error());
      // Without this check a second element of the same name would silently replace the first
      // one's value.
      if (fields.contains(*name)) return fail("repeated element " + *name);
      std::string value;
      // `<A/>` has no closing tag to look for, so it skips content() and is stored as an empty
      // string.
      if (!self_closed_) {
        auto text = content(*name);
        if (!text) return fail(text.error());
        value = std::move(*text);
      }
      fields[*name] = std::move(value);
    }
    skip_space();
    if (!rest_.empty()) return fail("text after </xml>");
    return fields;
  }

 private:
  static bool name_char(char c, bool first) {
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    return letter || (!first && ((c >= '0' && c <= '9') || c == '-' || c == '.'));
  }

  void skip_space() {
    while (!rest_.empty() && (rest_.front() == ' ' || rest_.front() == '\t' || rest_.front() == '\r' || rest_.front() == '\n')) {
      rest_.remove_prefix(1);
    }
  }

  bool take(std::string_view token) {
    if (!rest_.starts_with(token)) return false;
    rest_.remove_prefix(token.size());
    return true;
  }

  // `<Name>` or `<Name/>`; a DOCTYPE, comment or processing instruction is no element name.
  Result<std::string> open_tag() {
    if (!take("<")) return fail("text outside an element");
    size_t n = 0;
    while (n < rest_.size() && name_char(rest_[n], n == 0)) ++n;
    if (n == 0) return fail("not an element");
    std::string name(rest_.substr(0, n));
    rest_.remove_prefix(n);
    self_closed_ = take("/>");
    // Even a space before the ">" fails here, since nothing but the two exact endings is taken.
    if (!self_closed_ && !take(">")) return fail("attributes in element " + name);
    return name;
  }

  // The order of tests matters: the closing tag and CDATA both begin with "<", so they must be
  // tried before "<" is refused. `a<![CDATA[<b>]]>&amp;c` gives "a<b>&c"; white space inside the
  // element is kept.
  Result<std::string> content(const std::string& name) {
    std::string out;
    const std::string close = "</" + name + ">";
    for (;;) {
      if (rest_.empty()) return fail("unterminated element " + name);
      if (take(close)) return out;
      if (take(kWecomCdataOpen)) {
        const auto end = rest_.find(kWecomCdataClose);
        if (end == std::string_view::npos) return fail("unterminated CDATA in " + name);
        out.append(rest_.substr(0, end));
        rest_.remove_prefix(end + kWecomCdataClose.size());
        continue;
      }
      const char c = rest_.front();
      if (c == '<') return fail("nested markup in element " + name);
      if (c == '&') {
        auto decoded = reference();
        if (!decoded) return fail("unknown reference in element " + name);
        out.push_back(*decoded);
        continue;
      }
      out.push_back(c);
      rest_.remove_prefix(1);
    }
  }

  // Decodes one reference and moves past it, so nothing is decoded twice: "&amp;lt;" becomes
  // "&lt;", not "<".
  std::optional<char> reference() {
    static constexpr std::pair<std::string_view, char> kNamed[] = {
        {"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'}, {"&quot;", '"'}, {"&apos;", '\''}};
    for (const auto& [token, c] : kNamed) {
      if (take(token)) return c;
    }
    return std::nullopt;
  }

  // The unread remainder, a view into the caller's text, which must outlive the reader.
  std::string_view rest_;
  bool self_closed_ = false;
};

}  // namespace

Result<Json> read_wecom_xml(std::string_view text) { return WecomXmlReader(text).document(); }

}  // namespace morvet
