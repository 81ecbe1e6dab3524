// The test seam into the official home's refresh (account/aux_home_refresh), built into the test programs alone.
#pragma once

namespace morvet {

// Tests: every watch of an input's folder from the next start on refused, as a folder the process may not
// read or a full table of watches refuses it, so that the refresh looks on its timer.
void set_aux_refresh_watches_refused_for_tests(bool refused);
// Tests: how many preparations of the home the refresh's looks have made in this program so far.
int aux_refresh_preparations_for_tests();

}  // namespace morvet
