// The turns this process's writers of one store take before the store's file lock, in the order they came.
#include "core/store_turns.hpp"

#include <algorithm>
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
  // When a writer last took or released the store; a new line counts from its first writer's arrival.
  StoreTurn::Clock::time_point moved_at{};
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
// `released`: the holder of `ticket` had the store, so the line moved now.
void pass_turn(TurnLines& all, const std::string& key, uint64_t ticket, bool released) {
  auto it = all.lines.find(key);
  if (it == all.lines.end()) return;
  TurnLine& line = it->second;
  if (released) line.moved_at = StoreTurn::Clock::now();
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
    : key_(std::move(other.key_)),
      ticket_(other.ticket_),
      moved_at_(other.moved_at_),
      held_(other.held_),
      took_(other.took_) {
  other.held_ = false;
}

StoreTurn& StoreTurn::operator=(StoreTurn&& other) noexcept {
  if (this != &other) {
    end();
    key_ = std::move(other.key_);
    ticket_ = other.ticket_;
    moved_at_ = other.moved_at_;
    held_ = other.held_;
    took_ = other.took_;
    other.held_ = false;
  }
  return *this;
}

std::optional<StoreTurn> StoreTurn::wait(std::string key, Clock::time_point arrival, Clock::duration patience) {
  TurnLines& all = turn_lines();
  std::unique_lock<std::mutex> lock(all.mu);
  auto [it, made] = all.lines.try_emplace(key);
  TurnLine& line = it->second;
  if (made) line.moved_at = arrival;
  const uint64_t ticket = line.next++;
  if (line.serving == ticket) return StoreTurn(std::move(key), ticket, line.moved_at);
  // Those ahead may hold the store for seconds: the pool this thread is from runs other work meanwhile.
  LongWait waiting;
  while (line.serving != ticket) {
    // A line that moved since this writer came puts its end off again.
    const Clock::time_point deadline = std::max(arrival, line.moved_at) + patience;
    if (Clock::now() >= deadline) {
      pass_turn(all, key, ticket, false);
      return std::nullopt;
    }
    line.moved.wait_until(lock, deadline);
  }
  return StoreTurn(std::move(key), ticket, line.moved_at);
}

void StoreTurn::took_store() {
  if (!held_) return;
  took_ = true;
  TurnLines& all = turn_lines();
  std::lock_guard<std::mutex> lock(all.mu);
  auto it = all.lines.find(key_);
  if (it != all.lines.end()) it->second.moved_at = Clock::now();
}

void StoreTurn::end() {
  if (!held_) return;
  held_ = false;
  TurnLines& all = turn_lines();
  std::lock_guard<std::mutex> lock(all.mu);
  pass_turn(all, key_, ticket_, took_);
}

}  // namespace morvet
