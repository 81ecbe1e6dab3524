// The test seam into the keychain probe's once-per-process answer, built into the test programs alone.
#pragma once

namespace morvet {

// Forgets the probe's result so the next keychain_available probes again (tests swap the store).
void reset_keychain_probe_for_tests();

}  // namespace morvet
