// The voice feature's managed state.
#pragma once
#include <mutex>
#include <optional>
#include <string>

namespace morvet {

class VoiceHost {
 public:
  std::string state() const {
    std::lock_guard<std::mutex> g(mu_);
    return state_;
  }

 private:
  mutable std::mutex mu_;
  std::string state_ = "idle";
  std::optional<std::string> session_id_;
};

}  // namespace morvet
