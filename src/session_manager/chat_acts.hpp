// The connects and sends under way, counted by chat: a chat's delete waits for its own chat's only.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <stop_token>
#include <string>
#include <unordered_map>

#include "core/result.hpp"

namespace morvet {

class ChatActs {
 public:
  // One connect or send of a chat, counted while it lives.
  class Act {
   public:
    Act(Act&& o) noexcept;
    Act& operator=(Act&&) = delete;
    Act(const Act&) = delete;
    Act& operator=(const Act&) = delete;
    ~Act();

   private:
    friend class ChatActs;
    Act(ChatActs* acts, std::string session_id);
    ChatActs* acts_;
    std::string session_id_;
  };

  // A connect or send of the chat begins; "chat deleted: <id>" once the chat's delete has begun, so that
  // nothing of a deleted chat starts after its delete looked at what was under way.
  Result<Act> begin(const std::string& session_id);
  // Waits until no connect or send of the chat is under way: true then, false when `stop` or `until`
  // came first.
  bool wait_settled(const std::string& session_id, std::stop_token stop, std::chrono::steady_clock::time_point until);

 private:
  void end(const std::string& session_id);
  std::mutex mu_;
  std::condition_variable_any ended_;
  std::unordered_map<std::string, size_t> running_;  // the chats with acts under way, how many
};

}  // namespace morvet
