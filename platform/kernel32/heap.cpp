// The process heap: blocks from the C heap, each counted for the process that allocated it until
// it is freed or the process ends; injected failures for the machine's modules and programs.
// The record keeps each block's address disguised, so that a block nobody frees still reads as
// lost to the sanitizer's leak check instead of as held by this table.
#include <platform/heap.h>
#include <platform/machine_state.h>
#include <platform/process.h>
#include <dlfcn.h>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>

namespace platform {
namespace {

constexpr std::uintptr_t disguise = (std::uintptr_t)0xA5A5F00DC0DE5A5Aull;

struct heap_state {
    std::mutex lock;
    std::unordered_map<std::uintptr_t, process *> blocks; // disguised address -> owner
    std::atomic<ULONG> fail_nth{0}; // allocations left until the injected failure; 0 = none
};

heap_state &state()
{
    static auto *s = new heap_state();
    return *s;
}

std::uintptr_t key_of(const void *block)
{
    return (std::uintptr_t)block ^ disguise;
}

// The image the stand-in itself is loaded from: its own allocations are not injected.
const void *platform_image()
{
    static const void *base = [] {
        Dl_info info{};
        return dladdr(reinterpret_cast<void *>(&heap_fail_nth), &info) != 0 ? info.dli_fbase : nullptr;
    }();
    return base;
}

bool made_by_platform(void *caller)
{
    Dl_info info{};
    return caller != nullptr && dladdr(caller, &info) != 0 && info.dli_fbase == platform_image();
}

void record(void *block)
{
    heap_state &s = state();
    std::lock_guard<std::mutex> lock(s.lock);
    s.blocks[key_of(block)] = process_current();
}

void heap_boot()
{
    heap_state &s = state();
    std::lock_guard<std::mutex> lock(s.lock);
    s.blocks.clear();
    s.fail_nth = 0;
}

// The process's heap goes with it: its blocks are no longer counted. They are not freed,
// since a thread of a killed process may still be on its way out through them.
void process_ended(process *p)
{
    heap_state &s = state();
    std::lock_guard<std::mutex> lock(s.lock);
    std::erase_if(s.blocks, [p](const auto &entry) { return entry.second == p; });
}

const machine_hooks g_hooks("kernel32 heap", heap_boot, nullptr);
const process_end_hook g_process_end("kernel32 heap", process_ended);

} // namespace

bool heap_injected_failure(void *caller)
{
    heap_state &s = state();
    if (s.fail_nth.load(std::memory_order_relaxed) == 0 || made_by_platform(caller)) {
        return false;
    }
    ULONG left = s.fail_nth.load();
    while (left != 0 && !s.fail_nth.compare_exchange_weak(left, left - 1)) {
    }
    return left == 1;
}

void *heap_allocate(SIZE_T size, bool zero, void *caller)
{
    if (heap_injected_failure(caller)) {
        return nullptr;
    }
    void *block = zero ? std::calloc(1, size != 0 ? size : 1) : std::malloc(size != 0 ? size : 1);
    if (block != nullptr) {
        record(block);
    }
    return block;
}

void *heap_reallocate(void *block, SIZE_T size, void *caller)
{
    if (block == nullptr) {
        return heap_allocate(size, false, caller);
    }
    if (heap_injected_failure(caller)) {
        return nullptr;
    }
    const std::uintptr_t old_key = key_of(block);
    heap_state &s = state();
    std::lock_guard<std::mutex> lock(s.lock);
    void *moved = std::realloc(block, size != 0 ? size : 1);
    if (moved != nullptr) {
        auto it = s.blocks.find(old_key);
        process *owner = it != s.blocks.end() ? it->second : process_current();
        if (it != s.blocks.end()) {
            s.blocks.erase(it);
        }
        s.blocks[key_of(moved)] = owner;
    }
    return moved;
}

void heap_free(void *block)
{
    if (block == nullptr) {
        return;
    }
    {
        heap_state &s = state();
        std::lock_guard<std::mutex> lock(s.lock);
        s.blocks.erase(key_of(block));
    }
    std::free(block);
}

ULONG heap_outstanding_blocks(process *owner)
{
    heap_state &s = state();
    std::lock_guard<std::mutex> lock(s.lock);
    ULONG count = 0;
    for (const auto &entry : s.blocks) {
        count += owner == nullptr || entry.second == owner ? 1 : 0;
    }
    return count;
}

void heap_fail_nth(ULONG n)
{
    state().fail_nth = n;
}

void heap_fail_reset()
{
    state().fail_nth = 0;
}

ULONG heap_fail_pending()
{
    return state().fail_nth.load();
}

void *heap_module_new(std::size_t size, bool array, bool nothrow, void *caller)
{
    if (heap_injected_failure(caller)) {
        if (nothrow) {
            return nullptr;
        }
        throw std::bad_alloc();
    }
    if (nothrow) {
        return array ? ::operator new[](size, std::nothrow) : ::operator new(size, std::nothrow);
    }
    return array ? ::operator new[](size) : ::operator new(size);
}

} // namespace platform
