// The process's operator new and its large blocks: backed by huge pages where the kernel offers them, and
// mapped apart from the arenas.
//
// A streamed answer grows to tens of megabytes (the turn's text, the journal row's text, the event
// queue), each growth a fresh block whose pages are faulted in one 4 KiB page at a time. In a virtual
// machine a fault costs several microseconds, and for a long answer those faults were most of the
// work of saving it. Asking for transparent huge pages on large blocks makes a fault cover 2 MiB.
#include <malloc.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <new>

// Under the address sanitizer its own operators stay, with their checks.
#ifndef __SANITIZE_ADDRESS__

namespace {

constexpr std::size_t kLargeBlock = std::size_t{1} << 20;
constexpr std::uintptr_t kPage = 4096;

void advise_huge_pages(void* p, std::size_t n) {
#ifdef MADV_HUGEPAGE
  const auto begin = (reinterpret_cast<std::uintptr_t>(p) + kPage - 1) & ~(kPage - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(p) + n) & ~(kPage - 1);
  // Advice only: a kernel without huge pages refuses it and the block stays as it is.
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)p;
  (void)n;
#endif
}

// Blocks of 1 MiB and more are mapped on their own and unmapped when freed. Left to itself, glibc raises
// its mapping threshold to the size of each large block freed (up to 32 MiB), after which such blocks
// come from the threads' arenas, whose free tops malloc_trim never gives back: many chat turns at once,
// each reading a long line into a buffer of up to 16 MiB, left hundreds of megabytes resident for good.
// A fixed threshold turns that adjustment off.
[[gnu::constructor]] void map_large_blocks_apart() { (void)::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kLargeBlock)); }

}  // namespace

void* operator new(std::size_t n) {
  if (n == 0) n = 1;
  for (;;) {
    if (void* p = std::malloc(n)) {
      if (n >= kLargeBlock) advise_huge_pages(p, n);
      return p;
    }
    std::new_handler handler = std::get_new_handler();
    if (!handler) throw std::bad_alloc();
    handler();
  }
}

void* operator new[](std::size_t n) { return ::operator new(n); }

// The blocks come from malloc, so they go back through free (a checker that pairs allocations with their
// releases sees matching calls). Kept out of line: inlined into a caller, the compiler would take the
// free of a block from operator new for a mismatch.
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

#endif
