// What the slow-disk libraries share: the sleep a variable names and the call each one slows.
#pragma once
#include <dlfcn.h>
#include <stdlib.h>
#include <time.h>

namespace preload {

// Sleeps the milliseconds the environment variable `ms_variable` holds (none: no sleep), whole even when a
// signal interrupts it.
inline void pause_for(const char* ms_variable) {
  const char* ms_text = getenv(ms_variable);
  const long ms = ms_text != nullptr ? strtol(ms_text, nullptr, 10) : 0;
  timespec d{ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&d, &d) != 0) {
  }
}

// The next definition of `name` after this library's, the call it slows.
template <class F>
F next_symbol(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace preload
