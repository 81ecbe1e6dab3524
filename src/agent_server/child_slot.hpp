// The one long-lived process of a kind that this application started (the agent server, the leader):
// kept with its Child, so that a liveness test or a stop only ever acts on a live child of ours, never
// on a process id that was reaped and handed to another program.
#pragma once
#include <sys/wait.h>

#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "core/named_thread.hpp"
#include "core/process.hpp"

namespace morvet {

template <class Info>
class ChildSlot {
 public:
  struct Tracked {
    Info info;
    int pid = 0;
  };

  // Puts a started child in, replacing (unsignalled) any previous one, and starts a waiter thread that
  // reaps the child as soon as it exits, so an ended process leaves no zombie.
  void put(Child child, Info info) {
    const int pid = child.pid();
    uint64_t gen = 0;
    {
      std::lock_guard lock(s_->mu);
      gen = ++s_->next_gen;
      s_->entry.emplace(Entry{std::move(child), std::move(info), gen});
    }
    spawn_named_thread("child-waiter", [s = s_, pid, gen] {
      siginfo_t si{};
      // Waits for the exit without reaping: the reap happens under the lock, through the Child, so a
      // test of the slot never sees a process id that is free for reuse.
      while (::waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
      }
      std::lock_guard lock(s->mu);
      if (s->entry && s->entry->gen == gen) (void)s->entry->child.try_wait();
    });
  }

  // The record of the tracked child when it is alive; an ended one is dropped from the slot.
  std::optional<Tracked> live() {
    std::lock_guard lock(s_->mu);
    if (!s_->entry) return std::nullopt;
    if (!alive_locked()) {
      s_->entry.reset();
      return std::nullopt;
    }
    return Tracked{s_->entry->info, s_->entry->child.pid()};
  }

  // Takes the record out (the slot is empty afterwards). When its child still runs: SIGTERM to its
  // process group, `grace`, SIGKILL to the group, and a reap that does not block. The lock is held
  // throughout, so no start or status build sees the child half-stopped.
  std::optional<Tracked> take_and_stop(std::chrono::milliseconds grace) {
    std::lock_guard lock(s_->mu);
    if (!s_->entry) return std::nullopt;
    Entry e = std::move(*s_->entry);
    s_->entry.reset();
    Tracked t{e.info, e.child.pid()};
    auto st = e.child.try_wait();
    if (st && !st->has_value()) {
      e.child.kill(SIGTERM);
      std::this_thread::sleep_for(grace);
      e.child.kill(SIGKILL);
      // Until the kill has taken effect the child still holds its port: a status read right after the
      // stop would report it running. Wait for the exit (briefly: the kill cannot be refused).
      for (int i = 0; i < 200; ++i) {
        auto done = e.child.try_wait();
        if (!done || done->has_value()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    return t;  // a child not reaped yet is reaped in the background by its Child
  }

 private:
  struct Entry {
    Child child;
    Info info;
    uint64_t gen = 0;
  };
  struct State {
    std::mutex mu;
    std::optional<Entry> entry;
    uint64_t next_gen = 0;
  };
  bool alive_locked() {
    auto st = s_->entry->child.try_wait();
    return st && !st->has_value();
  }
  std::shared_ptr<State> s_ = std::make_shared<State>();
};

}  // namespace morvet
