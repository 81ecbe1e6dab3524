// The notice that a store write reached its file: how what holds rows a failed write could not save learns
// that the disk takes writes again, whichever store it was.
#pragma once
#include <functional>

namespace morvet {

// Installs the one listener (an empty one removes it). It is called on the writer's thread right after a
// store file was renamed into place, that store's lock still held: it only notes or posts work, and never
// writes a store or waits itself.
void set_store_write_listener(std::function<void()> listener);

// Called by the store writer after each write that went through.
void notice_store_written();

}  // namespace morvet
