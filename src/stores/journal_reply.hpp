// The journal as the compact JSON text of its rows, written while the file is read.
#pragma once
#include <string>
#include <string_view>

namespace morvet {

// Exactly the compact dump of the rows load_messages gives, built without the rows' document: the file is
// read as a stream and each row's texts go straight into the answer. A file the stream does not take
// as it stands (a fault, an unknown key, keys out of the usual order) is answered through load_messages,
// which also quarantines a corrupt file as before.
std::string messages_reply_json(std::string_view session_id);

}  // namespace morvet
