// A test's reach into a session tier's state past its lock, for a setup or a check where nothing else
// touches that tier (a test that races the manager's tasks uses the tier's `with`).
#pragma once

namespace morvet::test {

template <class Tier>
auto& unguarded(Tier& tier) {
  return tier.with([](auto& state) -> auto& { return state; });
}

}  // namespace morvet::test
