// Reading a client's frame as a request: a SAX pass that builds the tree under a budget and, once
// over it, only checks the rest of the text and notes the request's plain top-level members.
#include "mirror/ws_request.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <vector>

#include "core/json_strict.hpp"
#include "core/text_util.hpp"

namespace morvet {

namespace {

// Rough heap costs of the tree, with the slack of growing vectors.
constexpr size_t kValueCost = 32;
constexpr size_t kStringCost = 48;
constexpr size_t kContainerCost = 64;
constexpr size_t kMemberCost = 64;

// Hands the whole pages of [from, to) back to the system; they read as zeros afterwards.
void release_pages(const char* from, const char* to) {
  static const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const uintptr_t a = (reinterpret_cast<uintptr_t>(from) + page - 1) & ~(page - 1);
  const uintptr_t b = reinterpret_cast<uintptr_t>(to) & ~(page - 1);
  if (b > a) ::madvise(reinterpret_cast<void*>(a), b - a, MADV_DONTNEED);
}

constexpr size_t kReleaseStep = 1 << 20;
// Strings this long are lifted out of the text before the parser sees it.
constexpr size_t kLiftedString = 64 << 10;

// A long string the parser is not shown: its text, its place among all strings of the document
// (keys too, in text order), and the bytes of the text it took (between its quotes).
struct LiftedString {
  size_t ordinal;
  std::string text;
  const char* from;
  const char* to;
};

// Copies each long string without escapes into a string of its exact size, handing back the
// frame's pages behind the copy. The parser would otherwise hold such a string twice more (its
// token and the token's raw characters, both grown by doubling) next to the frame's text.
std::vector<LiftedString> lift_long_strings(const std::string& text) {
  std::vector<LiftedString> lifted;
  size_t ordinal = 0;
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    if (*p++ != '"') continue;
    const char* open = p;
    bool plain = true;
    while (p < end && *p != '"') {
      if (*p == '\\') {
        plain = false;
        p += 2;
        continue;
      }
      plain = plain && static_cast<unsigned char>(*p) >= 0x20;
      ++p;
    }
    if (p >= end) break;  // unterminated: the parser says so
    const size_t len = static_cast<size_t>(p - open);
    if (plain && len >= kLiftedString && is_valid_utf8(std::string_view(open, len))) {
      LiftedString l{ordinal, {}, open, p};
      l.text.reserve(len);
      for (size_t off = 0; off < len; off += kReleaseStep) {
        const size_t k = std::min(kReleaseStep, len - off);
        l.text.append(open + off, k);
        release_pages(open + off, open + off + k);
      }
      lifted.push_back(std::move(l));
    }
    ++ordinal;
    ++p;
  }
  return lifted;
}

// The frame's text as the parser reads it: front to back, the lifted strings' bytes jumped over
// (so each reads as ""), and the pages already read handed back. The text is garbage afterwards.
class ReleasingReader {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  ReleasingReader() = default;
  ReleasingReader(const char* p, const std::vector<LiftedString>* lifted) : p_(p), released_(p), lifted_(lifted) {
    skip();
  }

  reference operator*() const { return *p_; }
  ReleasingReader& operator++() {
    ++p_;
    skip();
    if (static_cast<size_t>(p_ - released_) >= kReleaseStep) {
      release_pages(released_, p_ - 1);
      released_ = p_ - 1;
    }
    return *this;
  }
  ReleasingReader operator++(int) {
    ReleasingReader before = *this;
    ++*this;
    return before;
  }
  bool operator==(const ReleasingReader& o) const { return p_ == o.p_; }

 private:
  void skip() {
    if (lifted_ && next_ < lifted_->size() && p_ == (*lifted_)[next_].from) p_ = (*lifted_)[next_++].to;
  }

  const char* p_ = nullptr;
  const char* released_ = nullptr;
  const std::vector<LiftedString>* lifted_ = nullptr;
  size_t next_ = 0;
};

class BudgetedRequestSax : public nlohmann::json_sax<Json> {
 public:
  BudgetedRequestSax(size_t budget, std::vector<LiftedString> lifted) : budget_(budget), lifted_(std::move(lifted)) {}

  bool null() override { return scalar(Json(nullptr)); }
  bool boolean(bool v) override { return scalar(Json(v)); }
  bool number_integer(number_integer_t v) override { return scalar(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return scalar(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return scalar(Json(v)); }
  bool string(string_t& v) override {
    put_back(v);
    charge(kValueCost + kStringCost);
    return scalar(Json(std::move(v)));  // the parser's buffer is moved, not copied
  }
  bool binary(binary_t& v) override { return scalar(Json::binary(std::move(v))); }
  bool start_object(size_t) override { return open(Json::object()); }
  bool end_object() override { return close(); }
  bool start_array(size_t) override { return open(Json::array()); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    put_back(k);
    charge(kMemberCost + k.size());
    if (depth_ == 1) top_key_ = k;
    if (!over_) member_ = &(*stack_.back())[k];
    return true;
  }
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error_ = e.what();
    return false;
  }

  const std::vector<LiftedString>& lifted() const { return lifted_; }
  bool over() const { return over_; }
  const std::string& error() const { return error_; }
  Json& root() { return root_; }
  // The plain values of the top-level members "type", "method" and "id" (kept when over budget).
  const Json& top_type() const { return top_type_; }
  const Json& top_method() const { return top_method_; }
  const Json& top_id() const { return top_id_; }
  bool top_is_object() const { return top_is_object_; }

 private:
  // The next string of the document: its lifted text when it was lifted.
  void put_back(string_t& s) {
    if (next_lifted_ < lifted_.size() && lifted_[next_lifted_].ordinal == strings_) s = std::move(lifted_[next_lifted_++].text);
    ++strings_;
  }

  void charge(size_t cost) {
    if (over_) return;
    spent_ += cost;
    if (spent_ <= budget_) return;
    over_ = true;
    stack_.clear();
    member_ = nullptr;
    root_ = Json();
  }

  void note_top(const Json& v) {
    if (depth_ != 1) return;
    if (top_key_ == "type") top_type_ = v;
    else if (top_key_ == "method") top_method_ = v;
    else if (top_key_ == "id") top_id_ = v;
  }

  Json* place(Json v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(v));
      return &parent.back();
    }
    *member_ = std::move(v);
    return member_;
  }

  bool scalar(Json v) {
    charge(kValueCost);
    note_top(v);
    if (!over_) place(std::move(v));
    return true;
  }

  bool open(Json empty) {
    charge(kValueCost + kContainerCost);
    if (depth_ == 0) top_is_object_ = empty.is_object();
    ++depth_;
    if (!over_) stack_.push_back(place(std::move(empty)));
    return true;
  }

  bool close() {
    --depth_;
    if (!over_) stack_.pop_back();
    return true;
  }

  size_t budget_;
  std::vector<LiftedString> lifted_;
  size_t next_lifted_ = 0;
  size_t strings_ = 0;  // strings of the document seen so far
  size_t spent_ = 0;
  bool over_ = false;
  Json root_;
  std::vector<Json*> stack_;
  Json* member_ = nullptr;
  size_t depth_ = 0;
  std::string top_key_;
  bool top_is_object_ = false;
  Json top_type_, top_method_, top_id_;
  std::string error_;
};

bool is_req(const Json& type) { return type.is_string() && type.get_ref<const std::string&>() == "req"; }

MirrorWsRequest from_tree(Json& v) {
  MirrorWsRequest r;
  if (!v.is_object()) return r;
  auto type = v.find("type");
  if (type == v.end() || !is_req(*type)) return r;
  r.kind = MirrorWsRequest::Request;
  if (auto id = v.find("id"); id != v.end()) r.id = std::move(*id);
  if (auto m = v.find("method"); m != v.end() && m->is_string()) r.method = m->get<std::string>();
  auto params = v.find("params");
  r.params = params != v.end() ? std::move(*params) : Json::object();
  return r;
}

}  // namespace

MirrorWsRequest read_mirror_ws_request(std::string text) {
  MirrorWsRequest r;
  if (auto depth = check_json_depth(text); !depth) {
    r.kind = MirrorWsRequest::Invalid;
    r.error = depth.error();
    return r;
  }
  BudgetedRequestSax sax(std::max(kMirrorRequestTreeFloor, text.size() / 4), lift_long_strings(text));
  const ReleasingReader begin(text.data(), &sax.lifted()), end(text.data() + text.size(), nullptr);
  if (!Json::sax_parse(begin, end, &sax)) {
    r.kind = MirrorWsRequest::Invalid;
    r.error = sax.error().empty() ? "invalid JSON" : sax.error();
    return r;
  }
  if (!sax.over()) return from_tree(sax.root());
  if (!sax.top_is_object() || !is_req(sax.top_type())) return r;
  r.kind = MirrorWsRequest::TooLarge;
  r.id = sax.top_id();
  if (sax.top_method().is_string()) r.method = sax.top_method().get<std::string>();
  return r;
}

}  // namespace morvet
