// Where the last run of a polling instance left the platform's queue (Telegram's update offset, Matrix's
// since token), kept for the life of the process, so that the next run of the instance the app starts by
// itself (a reload, a restart of the bridge by its watchdog or of its pump) goes on from there and nothing
// the platform queued between the two runs is dropped. A user's stop forgets every position: what is sent
// while the user has the bridge stopped is not the bridge's to run, so the run after it starts as a first
// run does (its platform's start rule: Telegram drops its queue, Matrix's initial sync still hands on each
// room's recent timeline).
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace morvet {

// One run's view of its instance's position, taken when the run starts.
class RunPosition {
 public:
  // The instance of this app home, with this credential: another account's queue is another position.
  // `era`: the count of the user's stops when the bridge started the run (`run_position_era`); none for now.
  RunPosition(std::string_view instance_id, std::string_view credential, std::optional<uint64_t> era = std::nullopt);
  // The position the last run left; none for a first run, after a user's stop, or when the credential
  // changed.
  std::optional<std::string> carried() const;
  // Records how far this run has handed on what the platform delivered; nothing once a user's stop came
  // after this run began (a run the stop let go that still finishes a batch).
  void carry(std::string position) const;

 private:
  std::string instance_id_;
  std::string credential_;
  uint64_t era_;
};

// A user's stop of the bridge: every carried position is forgotten, and the runs begun before it carry
// none any more.
void forget_run_positions();
// How many user's stops came so far: taken by the bridge's start for the runs it starts.
uint64_t run_position_era();

}  // namespace morvet
