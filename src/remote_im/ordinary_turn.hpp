// The ordinary chat message: one headless agent turn in the scope's project, recorded and replied.
#pragma once
#include <string>

#include "remote_im/engine.hpp"

namespace morvet {

// The ordinary-message path: one agent turn in the scope's project, replied in pieces.
void run_ordinary_turn(ImEngine& engine, const InboundMessage& m, const std::string& text, const std::string& scope_key,
                       const std::string& default_dir);

}  // namespace morvet
