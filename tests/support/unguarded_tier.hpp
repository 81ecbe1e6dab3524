// A test's reach into a session tier's state past its lock, for a check where nothing else writes that
// tier. A write goes through the tier's `with`: after any act the manager's check of the tiers reads them
// on a thread of its own.
#pragma once

namespace morvet::test {

template <class Tier>
auto& unguarded(Tier& tier) {
  return tier.with([](auto& state) -> auto& { return state; });
}

}  // namespace morvet::test
