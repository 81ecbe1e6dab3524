// The test seam into setting a refused record of a change in place aside, built into the test programs alone.
#pragma once

namespace morvet {

// Tests make the rename that sets a refused record aside fail as on a file system without the no-replace
// rename, so that what is left at the record's name can be looked at.
void refuse_record_aside_for_tests(bool refused);

}  // namespace morvet
