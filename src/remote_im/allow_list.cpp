// The allow-list test of chat senders.
#include "remote_im/allow_list.hpp"

#include <string_view>

#include "core/text_util.hpp"

namespace morvet {

bool sender_in_allow_from(const Json& acl, const std::string& sender_id) {
  if (!acl.is_object()) return false;
  auto it = acl.find("allowFrom");
  if (it == acl.end()) it = acl.find("allow_from");
  if (it == acl.end() || !it->is_string()) return false;
  const std::string& raw = it->get_ref<const std::string&>();
  std::string_view rest = raw;
  while (true) {
    const size_t comma = rest.find(',');
    const std::string_view piece = trim_unicode(rest.substr(0, comma));
    if (!piece.empty() && (piece == "*" || piece == sender_id)) return true;
    if (comma == std::string_view::npos) return false;
    rest.remove_prefix(comma + 1);
  }
}

}  // namespace morvet
