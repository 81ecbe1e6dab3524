// The turns this process's writers of one store take before the store's file lock, in the order they came.
#include "core/store_turns.hpp"

#include <condition_variable>
#include <mutex>
#include <set>
#include <unordered_map>

#include "core/long_wait.hpp"

namespace morvet {

namespace {

struct TurnLine {
  uint64_t next = 0;        // the ticket the next comer takes
  uint64_t serving = 0;     // the ticket whose turn it is
  std::set<uint64_t> gone;  // tickets whose holders gave up before their turn
  std::condition_variable moved;
};

struct TurnLines {
  std::mutex mu;
  std::unordered_map<std::string, TurnLine> lines;  // only stores with a writer in line
};

TurnLines& turn_lines() {
  static TurnLines* lines = new TurnLines;  // never freed: a writer may still end its turn at exit
  return *lines;
}

// Moves the line past `ticket` and past those who gave up behind it; the line goes once nobody is in it.
void pass_turn(TurnLines& all, const std::string& key, uint64_t ticket) {
  auto it = all.lines.find(key);
  if (it == all.lines.end()) return;
  TurnLine& line = it->second;
  if (line.serving == ticket) {
    ++line.serving;
    while (line.gone.erase(line.serving) > 0) ++line.serving;
  } else {
    line.gone.insert(ticket);
  }
  if (line.serving == line.next) {
    all.lines.erase(it);
    return;
  }
  line.moved.notify_all();
}

}  // namespace

StoreTurn::StoreTurn(StoreTurn&& other) noexcept
    : key_(std::move(other.key_)), ticket_(other.ticket_), held_(other.held_) {
  other.held_ = false;
}

StoreTurn& StoreTurn::operator=(StoreTurn&& other) noexcept {
  if (this != &other) {
    end();
    key_ = std::move(other.key_);
    ticket_ = other.ticket_;
    held_ = other.held_;
    other.held_ = false;
  }
  return *this;
}

std::optional<StoreTurn> StoreTurn::wait(std::string key, std::chrono::steady_clock::time_point deadline) {
  TurnLines& all = turn_lines();
  std::unique_lock<std::mutex> lock(all.mu);
  TurnLine& line = all.lines[key];
  const uint64_t ticket = line.next++;
  if (line.serving == ticket) return StoreTurn(std::move(key), ticket);
  // Those ahead may hold the store for seconds: the pool this thread is from runs other work meanwhile.
  LongWait waiting;
  while (line.serving != ticket) {
    if (line.moved.wait_until(lock, deadline) == std::cv_status::timeout && line.serving != ticket) {
      pass_turn(all, key, ticket);
      return std::nullopt;
    }
  }
  return StoreTurn(std::move(key), ticket);
}

void StoreTurn::end() {
  if (!held_) return;
  held_ = false;
  TurnLines& all = turn_lines();
  std::lock_guard<std::mutex> lock(all.mu);
  pass_turn(all, key_, ticket_);
}

}  // namespace morvet
