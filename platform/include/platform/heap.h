// The stand-in's process heap: the blocks of the Windows heap functions (LocalAlloc,
// CoTaskMemAlloc ...) counted by the process that allocated them, and injected allocation
// failures, as a verifier's low-resource simulation fails a program's heap allocations. Each
// machine boot starts afresh; the blocks of a process stop counting when it ends, as its heap
// goes with it on Windows.
#pragma once
#include <cstddef>
#include <ntdef.h>

namespace platform {

struct process;

// A block of size bytes (at least one) charged to the calling thread's process; zeroed when
// zero is set. Null when an injected failure hits it or memory runs out. caller is the address
// the allocation is made for (the code that called the Windows function): it decides whether
// the injection counts it.
void *heap_allocate(SIZE_T size, bool zero, void *caller);
// Grows or shrinks block (null: a new block); null when it fails, block then stays as it was.
void *heap_reallocate(void *block, SIZE_T size, void *caller);
// Frees block (null is allowed).
void heap_free(void *block);

// Blocks allocated now by owner's threads; null counts every process.
ULONG heap_outstanding_blocks(process *owner);

// Failure injection, cleared at every boot. heap_fail_nth(n): the n-th heap allocation from now
// (1 = the next) fails, once; 0 cancels. It counts the allocations that the machine's modules
// make (their Windows heap calls and their C++ new) and those of the programs driving it; the
// stand-in's allocations for itself are not the drivers' and never count.
void heap_fail_nth(ULONG n);
void heap_fail_reset();
// Allocations left until the injected failure: 0 once it has struck (or when none is set).
ULONG heap_fail_pending();

// True when an allocation made for caller is the injected failure (and counts it).
bool heap_injected_failure(void *caller);

// The C++ new of a module the machine loads: the allocation with the injection applied.
// array selects new[]; nothrow returns null on failure where the other throws std::bad_alloc.
void *heap_module_new(std::size_t size, bool array, bool nothrow, void *caller);

} // namespace platform
