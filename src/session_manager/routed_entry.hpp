// The entry an agent event's routing found, live or in the background: one chat's, on one agent process.
#pragma once
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "session_manager/tables.hpp"

namespace morvet {

// An agent event routed to chat `session_id` on process `process_label`, in the tier the routing found it. Each
// look at that tier runs `fn` only while the tier still holds that chat's entry on that process, and otherwise runs
// nothing and hands back what `fn` hands back for nothing (false, none). Between the routing and a look the chat may
// have moved: a switch of chats demoted or promoted it while the event waited for its save, or its process was
// replaced. The event stays its own chat's, and never reaches the chat shown since, nor that chat's agent. An event
// none of whose looks ran is routed again (`moved_before_applied`); one that a later look finds moved keeps what its
// earlier looks did.
class RoutedEntry {
 public:
  RoutedEntry(SessionCore& m, std::string session_id, std::string process_label)
      : m_(m), session_id_(std::move(session_id)), process_label_(std::move(process_label)) {}
  RoutedEntry(const RoutedEntry&) = delete;
  RoutedEntry& operator=(const RoutedEntry&) = delete;

  // The routed chat's entry on the same process wherever it is now, live or in the background, found in one move of
  // the tiers so that an entry on its way between them is seen in one: what an event's act records on its chat after
  // a wait (a reviewer's) whatever the user opened meanwhile. False, with nothing run, when neither holds it (the chat
  // gone, or its process replaced). `fn` runs under the tier's lock and waits on no disk and no agent.
  bool with_entry_anywhere(const std::function<void(SessionEntry&, SessionTier)>& fn) {
    bool found = false;
    tables(m_).tier_moves.with([&](TierMovesState&) {
      tables(m_).background.with([&](std::map<std::string, SessionEntry>& background) {
        const auto it = background.find(session_id_);
        if (it == background.end() || !holds(it->second)) return;
        found = true;
        fn(it->second, SessionTier::Background);
      });
      if (found) return;
      tables(m_).live.with([&](std::optional<SessionEntry>& slot) {
        if (!slot || !holds(*slot)) return;
        found = true;
        fn(*slot, SessionTier::Live);
      });
    });
    return found;
  }

  // Whether the chat had moved by the event's first look, so that nothing of it was applied.
  bool moved_before_applied() const { return moved_ && !ran_; }
  const std::string& session_id() const { return session_id_; }

 protected:
  bool holds(const SessionEntry& e) const { return e.session_id == session_id_ && e.process_label == process_label_; }
  // `fn` run when `held`, else nothing: what it hands back, or what its type makes of nothing.
  template <class R, class Fn>
  R run_if(bool held, Fn&& fn) {
    if (!held) {
      moved_ = true;
      if constexpr (std::is_void_v<R>) return;
      else return R{};
    }
    ran_ = true;
    return fn();
  }
  SessionCore& m_;

 private:
  std::string session_id_;
  std::string process_label_;
  bool moved_ = false;
  bool ran_ = false;
};

// The live slot, looked at only while it holds the routed chat's entry: `fn` takes the slot.
class RoutedLive : public RoutedEntry {
 public:
  using RoutedEntry::RoutedEntry;
  template <class Fn>
  auto with(Fn&& fn) {
    using R = std::invoke_result_t<Fn&, std::optional<SessionEntry>&>;
    return tables(m_).live.with([&](std::optional<SessionEntry>& slot) -> R {
      return run_if<R>(slot && holds(*slot), [&] { return fn(slot); });
    });
  }
};

// The background table, looked at only while it holds the routed chat's entry: `fn` takes that entry.
class RoutedBackground : public RoutedEntry {
 public:
  using RoutedEntry::RoutedEntry;
  template <class Fn>
  auto with(Fn&& fn) {
    using Table = std::map<std::string, SessionEntry>;
    using R = std::invoke_result_t<Fn&, SessionEntry&>;
    return tables(m_).background.with([&](Table& background) -> R {
      const auto it = background.find(session_id());
      return run_if<R>(it != background.end() && holds(it->second), [&] { return fn(it->second); });
    });
  }
};

}  // namespace morvet
