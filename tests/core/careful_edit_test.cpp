// The careful edit's step after each round: what it saw of the file, and the time it has, decide it.
#include "core/careful_edit.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace morvet {
namespace {

using namespace std::chrono_literals;
using Kind = EditStep::Kind;

struct StepCase {
  const char* name;
  EditRound round;
  Kind kind;
  std::chrono::nanoseconds pause{0};
  // A part of the held-back reason.
  std::string why;
};

EditRound round_of(std::chrono::nanoseconds elapsed, bool bound_spent = false) {
  EditRound r;
  r.elapsed = elapsed;
  r.bound = 3s;
  r.bound_spent = bound_spent;
  return r;
}

EditRound unsettled(std::chrono::nanoseconds for_, std::chrono::nanoseconds elapsed, bool bound_spent = false) {
  EditRound r = round_of(elapsed, bound_spent);
  r.unsettled = for_;
  return r;
}

EditRound with_writer(std::optional<pid_t> pid, std::chrono::nanoseconds elapsed, bool bound_spent = false) {
  EditRound r = round_of(elapsed, bound_spent);
  r.writer = WriterFound{pid};
  return r;
}

EditRound writer_since(std::chrono::nanoseconds elapsed) {
  EditRound r = round_of(elapsed);
  r.writer_since = WriterFound{};
  return r;
}

EditRound changed_before_rename(std::chrono::nanoseconds elapsed, bool bound_spent = false) {
  EditRound r = round_of(elapsed, bound_spent);
  r.changed_before_rename = true;
  r.change = "written by another writer before the rename";
  return r;
}

TEST(CarefulEditStep, EachRoundDecidesItsStep) {
  const std::vector<StepCase> cases = {
      // Torn or changed since the read before: read again after the change pause, within the bound.
      {"torn or changed", unsettled(20ms, 0ms), Kind::Again, 20ms},
      {"not at rest near the bound: the pause is what is left", unsettled(1s, 2500ms), Kind::Again, 500ms},
      {"still changing at the bound",
       unsettled(20ms, 3s),
       Kind::HeldBack,
       {},
       "it kept changing (changed a moment ago); given up after 3000 ms"},
      {"still changing, an edit a moment ago spent the bound",
       unsettled(20ms, 0ms, true),
       Kind::HeldBack,
       {},
       "given up after 0 ms"},
      {"a writer's save seen, then still changing at the bound",
       [] {
         EditRound r = unsettled(20ms, 3s);
         r.change = "written by another writer before the rename";
         return r;
       }(),
       Kind::HeldBack,
       {},
       "it kept changing (written by another writer before the rename); given up after"},
      // At rest with no writer: the edit goes on, whatever an edit a moment ago spent.
      {"at rest", round_of(10ms), Kind::Edit},
      {"at rest, the bound spent", round_of(0ms, true), Kind::Edit},
      // A writer holding the file open at the look: looked at again after the writer pause.
      {"a writer at the look", with_writer(42, 0ms), Kind::Again, 100ms},
      {"a writer at the look near the bound", with_writer(42, 2950ms), Kind::Again, 50ms},
      {"a writer at the look at the bound",
       with_writer(42, 3s),
       Kind::HeldBack,
       {},
       "process 42 holds it open for writing; given up after 3000 ms"},
      {"a writer at the look, the bound spent",
       with_writer(std::nullopt, 0ms, true),
       Kind::HeldBack,
       {},
       "another process holds it open for writing"},
      // A broken lease, or a writer found at the rename: read again at once, until the bound.
      {"a broken lease", writer_since(1s), Kind::Again, 0ms},
      {"a broken lease at the bound",
       writer_since(3s),
       Kind::HeldBack,
       {},
       "another process holds it open for writing"},
      // Changed between the read and the rename: read again at once, until the bound.
      {"changed before the rename", changed_before_rename(1s), Kind::Again, 0ms},
      {"changed before the rename, the bound spent a moment ago", changed_before_rename(1s, true), Kind::Again, 0ms},
      {"changed before the rename at the bound",
       changed_before_rename(3s),
       Kind::HeldBack,
       {},
       "it kept changing (written by another writer before the rename); given up"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const EditStep step = step_after(c.round);
    EXPECT_EQ(step.kind, c.kind);
    if (c.kind == Kind::Again) {
      EXPECT_EQ(step.pause, c.pause);
    }
    if (c.kind == Kind::HeldBack) {
      EXPECT_NE(step.why.find(c.why), std::string::npos) << step.why;
    }
  }
}

}  // namespace
}  // namespace morvet
