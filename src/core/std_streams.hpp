// Standard input, output and error held open from the process's first step.
#pragma once

namespace morvet {

// Opens /dev/null on each of descriptors 0, 1 and 2 that the parent left closed, so that the first file
// the process opens never takes a standard stream's number: otherwise every log line written to
// standard error would land in that file, and a child started with inherited streams would write there
// too. Call it before anything else opens a descriptor. True when all three are open afterwards.
bool hold_std_streams_open();

}  // namespace morvet
