// The connects and sends under way, counted by chat: a chat's delete waits for its own chat's only.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "core/result.hpp"
#include "session_manager/lock_order.hpp"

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

  // A chat's one connect at a time, held while that connect lives.
  class ConnectTurn {
   public:
    ConnectTurn(ConnectTurn&& o) noexcept;
    ConnectTurn& operator=(ConnectTurn&&) = delete;
    ConnectTurn(const ConnectTurn&) = delete;
    ConnectTurn& operator=(const ConnectTurn&) = delete;
    ~ConnectTurn();

   private:
    friend class ChatActs;
    ConnectTurn(ChatActs* acts, std::string session_id);
    ChatActs* acts_;
    std::string session_id_;
  };
  // Waits until no other connect of the chat is under way (each bounded by its agent's request limits),
  // with `connect_hold` (the connect lock) let go meanwhile, so that only this chat's acts wait on it.
  ConnectTurn take_connect_turn(const std::string& session_id, ConnectHold& connect_hold);

 private:
  void end(const std::string& session_id);
  void end_connect(const std::string& session_id);
  RankedMutex mu_{kChatActsRank};
  std::condition_variable_any ended_;
  std::unordered_map<std::string, size_t> running_;  // the chats with acts under way, how many
  std::unordered_set<std::string> connecting_;       // the chats with a connect under way
};

}  // namespace morvet
