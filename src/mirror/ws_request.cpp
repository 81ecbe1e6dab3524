// Reading a client's frame as a request: a SAX pass that builds the tree under a budget and, once
// over it, only checks the rest of the text and notes the request's plain top-level members.
#include "mirror/ws_request.hpp"

#include <algorithm>
#include <vector>

#include "core/json_strict.hpp"

namespace morvet {

namespace {

// Rough heap costs of the tree, with the slack of growing vectors.
constexpr size_t kValueCost = 32;
constexpr size_t kStringCost = 48;
constexpr size_t kContainerCost = 64;
constexpr size_t kMemberCost = 64;

class BudgetedRequestSax : public nlohmann::json_sax<Json> {
 public:
  explicit BudgetedRequestSax(size_t budget) : budget_(budget) {}

  bool null() override { return scalar(Json(nullptr)); }
  bool boolean(bool v) override { return scalar(Json(v)); }
  bool number_integer(number_integer_t v) override { return scalar(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return scalar(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return scalar(Json(v)); }
  bool string(string_t& v) override {
    charge(kValueCost + kStringCost);
    return scalar(Json(std::move(v)));  // the parser's buffer is moved, not copied
  }
  bool binary(binary_t& v) override { return scalar(Json::binary(std::move(v))); }
  bool start_object(size_t) override { return open(Json::object()); }
  bool end_object() override { return close(); }
  bool start_array(size_t) override { return open(Json::array()); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    charge(kMemberCost + k.size());
    if (depth_ == 1) top_key_ = k;
    if (!over_) member_ = &(*stack_.back())[k];
    return true;
  }
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error_ = e.what();
    return false;
  }

  bool over() const { return over_; }
  const std::string& error() const { return error_; }
  Json& root() { return root_; }
  // The plain values of the top-level members "type", "method" and "id" (kept when over budget).
  const Json& top_type() const { return top_type_; }
  const Json& top_method() const { return top_method_; }
  const Json& top_id() const { return top_id_; }
  bool top_is_object() const { return top_is_object_; }

 private:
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
  BudgetedRequestSax sax(std::max(kMirrorRequestTreeFloor, text.size() / 2));
  if (!Json::sax_parse(text, &sax)) {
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
