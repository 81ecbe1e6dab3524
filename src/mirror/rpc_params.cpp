// The param readers of the mirror's remote calls.
#include "mirror/rpc_params.hpp"

#include <cmath>
#include <limits>

#include "core/decimal.hpp"
#include "core/text_util.hpp"

namespace morvet {

namespace {

const Json* member(const Json& params, std::string_view key) {
  if (!params.is_object()) return nullptr;
  auto it = params.find(key);
  return it == params.end() ? nullptr : &*it;
}

std::optional<std::string> non_blank(const Json* v) {
  if (v == nullptr || !v->is_string()) return std::nullopt;
  std::string_view t = trim_unicode(v->get_ref<const std::string&>());
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::optional<uint64_t> rpc_id_of(const Json& v) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer()) {
    const int64_t n = v.get<int64_t>();
    if (n < 0) return std::nullopt;
    return static_cast<uint64_t>(n);
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (!std::isfinite(d) || d < 0 || std::trunc(d) != d) return std::nullopt;
    if (d >= 18446744073709551616.0) return kMax;
    return static_cast<uint64_t>(d);
  }
  if (!v.is_string()) return std::nullopt;
  return parse_decimal_u64(trim_unicode(v.get_ref<const std::string&>()));
}

// The last normal component of a path, trailing separators and "." ignored; none for "/" or "..".
std::optional<std::string> last_component(std::string_view path) {
  std::string_view last;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (!part.empty() && part != ".") last = part;
    i = j + 1;
  }
  if (last.empty() || last == "..") return std::nullopt;
  return utf8_lossy(last);
}

bool flag_of(const Json& item, const char* key, bool* out) {
  auto it = item.find(key);
  if (it == item.end()) return false;
  *out = it->is_boolean() && it->get<bool>();
  return true;
}

}  // namespace

std::optional<std::string> read_str_param(const Json& params, std::initializer_list<std::string_view> keys) {
  for (std::string_view k : keys) {
    if (auto v = non_blank(member(params, k))) return v;
  }
  return std::nullopt;
}

std::optional<uint64_t> read_rpc_id_param(const Json& params) {
  for (std::string_view k : {"rpcId", "rpc_id"}) {
    const Json* v = member(params, k);
    if (v == nullptr) continue;
    if (auto id = rpc_id_of(*v)) return id;
  }
  return std::nullopt;
}

bool read_bool_param(const Json& params, std::initializer_list<std::string_view> keys) {
  for (std::string_view k : keys) {
    const Json* v = member(params, k);
    if (v == nullptr) continue;
    return v->is_boolean() && v->get<bool>();
  }
  return false;
}

std::optional<Json> read_json_param(const Json& params, std::string_view key) {
  const Json* v = member(params, key);
  if (v == nullptr) return std::nullopt;
  return *v;
}

std::optional<std::vector<MessageAttachmentStored>> read_attachments_param(const Json& params) {
  const Json* list = member(params, "attachments");
  if (list == nullptr) list = member(params, "Attachments");
  if (list == nullptr || !list->is_array()) return std::nullopt;
  std::vector<MessageAttachmentStored> out;
  for (const Json& item : *list) {
    if (!item.is_object()) continue;
    auto path = non_blank(member(item, "path"));
    if (!path) continue;
    MessageAttachmentStored a;
    a.path = *path;
    if (auto name = non_blank(member(item, "name"))) {
      a.name = *name;
    } else {
      a.name = last_component(*path).value_or(*path);
    }
    if (!flag_of(item, "isDir", &a.isDir)) (void)flag_of(item, "is_dir", &a.isDir);
    out.push_back(std::move(a));
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::string> read_audio_param(const Json& params) {
  for (std::string_view k : {"audioBase64", "audio_base64"}) {
    const Json* v = member(params, k);
    if (v != nullptr) return non_blank(v);
  }
  return std::nullopt;
}

}  // namespace morvet
