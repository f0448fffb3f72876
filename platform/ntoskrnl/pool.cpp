// Pool: blocks from the C heap, each recorded with its tag, size, pool type and the module
// that allocated it, so that a driver's leaks can be reported when it unloads; injected
// failures; the verifier's pool rules. A fresh block holds pool_fresh_fill in every byte, as a
// verifier's special pool does, so that code reading memory it never initialised (a member a
// constructor left out) fails loudly instead of finding zeros; the calls that zero on Windows
// zero here too.
#include <platform/clock.h>
#include <platform/pool.h>
#include <platform/thread.h>
#include <platform/verifier.h>
#include <wdm.h>
#include <dlfcn.h>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>
#include "kernel_internal.h"

namespace platform {
namespace {

// Serves pool from aligned C heap blocks and keeps, under one mutex, a registry of every live
// block with its tag, requested size, pool type and the module of the caller's return address.
// pool_allocate validates type, IRQL and tag, consults the failure injection settings, fills and
// records the block; pool_free checks registry, tag and IRQL, has timers and DPCs scan the block,
// poisons it and removes it. Leak queries and the unload check group the registry by module, and
// pool_boot retires all live blocks when a new machine starts. The Ex entry points pass
// __builtin_return_address(0), so a block is charged to the calling driver.
struct block {
    ULONG tag;
    SIZE_T size;
    LONG type;
    const char *module;
};

// All pool bookkeeping, guarded by lock; blocks holds only the live blocks of the current machine.
struct pool_state {
    std::mutex lock;
    std::unordered_map<const void *, block> blocks;
    std::vector<const void *> retired; // blocks of earlier machines, kept but no longer counted
    std::unordered_map<std::string, std::uint64_t> allocations; // made so far, by module path
    ULONG fail_nth = 0; // allocations left until the injected failure; 0 = none
    LONGLONG fail_happened_at = 0; // when the last one armed by pool_fail_nth happened
    // While nonzero, every allocation with this tag fails for as long as it stays set, unlike the
    // one-shot fail_nth.
    ULONG fail_tag = 0;
};

pool_state &state()
{
    // Created once and never deleted, so it stays usable by code that runs during static
    // destruction.
    static auto *s = new pool_state();
    return *s;
}

// Interned module paths: names owns the strings, whose c_str pointers stay valid because std::set
// never moves its nodes, and by_address caches each looked-up code address.
struct module_cache {
    std::mutex lock;
    std::set<std::string> names;
    std::unordered_map<const void *, const char *> by_address;
};

module_cache &modules()
{
    static auto *m = new module_cache();
    return *m;
}

bool is_paged(LONG type)
{
    // In POOL_TYPE the paged types are odd (PagedPool is 1, PagedPoolCacheAligned 5,
    // PagedPoolSession 33), so the low bit selects paged.
    return (type & 1) != 0;
}

bool valid_type(LONG type)
{
    switch (type) {
    case NonPagedPool:
    case PagedPool:
    case NonPagedPoolMustSucceed:
    case NonPagedPoolCacheAligned:
    case PagedPoolCacheAligned:
    case NonPagedPoolCacheAlignedMustS:
    case NonPagedPoolSession:
    case PagedPoolSession:
    case NonPagedPoolNx:
    case NonPagedPoolNxCacheAligned:
    case NonPagedPoolSessionNx:
        return true;
    default:
        return false;
    }
}

void check_irql(LONG type, const char *function)
{
    const KIRQL irql = current_thread()->irql;
    // Nonpaged pool is allowed up to DISPATCH_LEVEL, paged pool only up to APC_LEVEL; PagedPool at
    // DISPATCH_LEVEL stops.
    if (irql > DISPATCH_LEVEL || (is_paged(type) && irql > APC_LEVEL)) {
        verifier_stop("IRQL_NOT_LESS_OR_EQUAL", "%s of %s pool at IRQL %u", function,
                      is_paged(type) ? "paged" : "nonpaged", (unsigned)irql);
    }
}

// Nesting depth of pool_injection_pause on this thread; while positive, no injected failure fires
// and fail_nth does not count down for this thread's allocations.
thread_local int t_injection_paused = 0;

bool injected_failure(ULONG tag)
{
    if (t_injection_paused > 0) {
        return false;
    }
    pool_state &s = state();
    std::lock_guard<std::mutex> lock(s.lock);
    // A tag failure takes precedence and leaves the fail_nth countdown untouched.
    if (s.fail_tag != 0 && s.fail_tag == tag) {
        return true;
    }
    if (s.fail_nth != 0) {
        // Example: pool_fail_nth(3) lets the next two allocations succeed and fails the third,
        // stamping its time; later ones succeed until it is armed again.
        s.fail_nth -= 1;
        if (s.fail_nth == 0) {
            s.fail_happened_at = clock_now();
        }
        return s.fail_nth == 0;
    }
    return false;
}

} // namespace

std::string canonical_path(const char *path)
{
    // Null and empty give an empty string without calling realpath.
    if (path == nullptr || *path == '\0') {
        return std::string();
    }
    char resolved[PATH_MAX];
    // When realpath fails, for instance on a path that does not exist, the path comes back
    // unchanged.
    if (realpath(path, resolved) != nullptr) {
        return resolved;
    }
    return path;
}

const char *module_of_address(const void *address)
{
    module_cache &m = modules();
    {
        std::lock_guard<std::mutex> lock(m.lock);
        // Cached per exact address, so each distinct return address costs one dladdr lookup.
        auto it = m.by_address.find(address);
        if (it != m.by_address.end()) {
            return it->second;
        }
    }
    // The lock is dropped around dladdr; two threads may resolve the same address, and then insert
    // returns the already interned string and emplace keeps the first entry.
    Dl_info info{};
    std::string name;
    // A null address, or one outside any loaded module, yields the empty name, interned like any
    // other.
    if (address != nullptr && dladdr(address, &info) != 0) {
        name = canonical_path(info.dli_fname);
    }
    std::lock_guard<std::mutex> lock(m.lock);
    const char *interned = m.names.insert(name).first->c_str();
    m.by_address.emplace(address, interned);
    return interned;
}

std::string pool_tag_text(ULONG tag)
{
    std::string text;
    // Bytes in memory order, low byte first; bytes outside printable ASCII show as '.'.
    for (int i = 0; i < 4; ++i) {
        const char c = (char)((tag >> (8 * i)) & 0xff);
        text += (c >= 0x20 && c < 0x7f) ? c : '.';
    }
    return text;
}

void *pool_allocate(LONG pool_type, SIZE_T size, ULONG tag, void *caller)
{
    if (!valid_type(pool_type)) {
        verifier_stop("BAD_POOL_CALLER", "allocation of unknown pool type %d", (int)pool_type);
    }
    check_irql(pool_type, "pool allocation");
    if (tag == 0) {
        verifier_stop("BAD_POOL_CALLER", "pool allocation of %zu bytes with tag 0", (size_t)size);
    }
    // Checked before anything is allocated or counted, so an injected failure leaves no registry
    // entry and no allocation count.
    if (injected_failure(tag)) {
        return nullptr;
    }
    const SIZE_T alignment = (pool_type == NonPagedPoolCacheAligned || pool_type == PagedPoolCacheAligned ||
                              pool_type == NonPagedPoolNxCacheAligned)
                                 ? 64
                                 : 16;
    // aligned_alloc needs a size that is a multiple of the alignment: 100 bytes becomes 112 at
    // 16-byte alignment or 128 at 64, and a zero-byte request still gets 16.
    const SIZE_T rounded = ((size == 0 ? 1 : size) + alignment - 1) / alignment * alignment;
    void *p = std::aligned_alloc(alignment, rounded);
    if (p == nullptr) {
        return nullptr;
    }
    // The whole rounded block is filled, tail included, while the registry records only the
    // requested size.
    std::memset(p, pool_fresh_fill, rounded);
    const char *module = module_of_address(caller);
    pool_state &s = state();
    std::lock_guard<std::mutex> lock(s.lock);
    s.blocks[p] = block{tag, size, pool_type, module};
    // Counts every allocation by module path, including ones already freed, for
    // pool_allocation_count.
    ++s.allocations[module != nullptr ? module : ""];
    return p;
}

ULONG pool_outstanding_blocks_of_type(LONG pool_type, ULONG tag)
{
    pool_state &s = state();
    std::lock_guard<std::mutex> lock(s.lock);
    ULONG count = 0;
    for (const auto &entry : s.blocks) {
        // A tag of 0 matches every tag.
        count += entry.second.type == pool_type && (tag == 0 || entry.second.tag == tag) ? 1 : 0;
    }
    return count;
}

std::uint64_t pool_allocation_count(const std::string &module_path)
{
    // An empty module_path counts the allocations of every module.
    const std::string wanted = canonical_path(module_path.c_str());
    pool_state &s = state();
    std::lock_guard<std::mutex> lock(s.lock);
    std::uint64_t count = 0;
    for (const auto &entry : s.allocations) {
        if (module_path.empty() || entry.first == wanted) {
            count += entry.second;
        }
    }
    return count;
}

bool pool_is_block(const void *p)
{
    pool_state &s = state();
    std::lock_guard<std::mutex> lock(s.lock);
    return s.blocks.count(p) != 0;
}

namespace {

// Lookup and removal are separate locked steps: tag and IRQL checks, the timer and DPC scans and
// the poisoning run unlocked between them, and the erase result catches a second free that raced
// past the first lookup.
void pool_free(void *p, bool check_tag, ULONG tag, const char *function)
{
    if (p == nullptr) {
        verifier_stop("BAD_POOL_CALLER", "%s of a null pointer", function);
    }
    block info{};
    {
        pool_state &s = state();
        std::lock_guard<std::mutex> lock(s.lock);
        auto it = s.blocks.find(p);
        if (it == s.blocks.end()) {
            verifier_stop("BAD_POOL_CALLER", "%s of %p, which is not an allocated pool block (freed twice, or never "
                          "allocated from pool)", function, p);
        }
        info = it->second;
    }
    // ExFreePool passes check_tag false and skips this comparison.
    if (check_tag && tag != info.tag) {
        verifier_stop("BAD_POOL_CALLER", "%s of %p with tag '%s'; it was allocated with tag '%s'", function, p,
                      pool_tag_text(tag).c_str(), pool_tag_text(info.tag).c_str());
    }
    check_irql(info.type, function);
    // Only the requested size is scanned and poisoned, not the rounded tail.
    timers_check_free(p, info.size);
    dpcs_check_free(p, info.size);
    // Poisoned while still counted, so that whoever sees the block gone sees it poisoned.
    std::memset(p, pool_freed_fill, info.size);
    {
        pool_state &s = state();
        std::lock_guard<std::mutex> lock(s.lock);
        if (s.blocks.erase(p) == 0) {
            verifier_stop("BAD_POOL_CALLER", "%s of %p, freed twice at the same time", function, p);
        }
    }
    std::free(p);
}

} // namespace

std::vector<pool_leak> pool_leaks(const std::string &module_path)
{
    const std::string wanted = canonical_path(module_path.c_str());
    // Grouping by (tag, size) gives one report line per pair with its count, ordered by tag then
    // size.
    std::map<std::pair<ULONG, SIZE_T>, ULONG> groups;
    {
        pool_state &s = state();
        std::lock_guard<std::mutex> lock(s.lock);
        for (const auto &entry : s.blocks) {
            // Compares the canonical path with the block's interned module string; an empty
            // module_path takes every block.
            if (module_path.empty() || wanted == entry.second.module) {
                groups[{entry.second.tag, entry.second.size}] += 1;
            }
        }
    }
    std::vector<pool_leak> leaks;
    for (const auto &group : groups) {
        leaks.push_back(pool_leak{group.first.first, group.first.second, group.second});
    }
    return leaks;
}

std::string pool_leak_report(const std::string &module_path)
{
    std::string report;
    for (const pool_leak &leak : pool_leaks(module_path)) {
        report += "tag '" + pool_tag_text(leak.tag) + "' size " + std::to_string(leak.size) + " count " +
                  std::to_string(leak.count) + "\n";
    }
    return report;
}

void pool_verify_unload(const std::string &module_path)
{
    const std::string report = pool_leak_report(module_path);
    // An empty report means no block of that module remains in the registry.
    if (!report.empty()) {
        verifier_stop("POOL_LEAK_AT_UNLOAD", "%s unloaded with pool still allocated:\n%s", module_path.c_str(),
                      report.c_str());
    }
}

ULONG pool_outstanding_blocks(ULONG tag)
{
    pool_state &s = state();
    std::lock_guard<std::mutex> lock(s.lock);
    ULONG count = 0;
    for (const auto &entry : s.blocks) {
        count += (tag == 0 || entry.second.tag == tag) ? 1 : 0;
    }
    return count;
}

SIZE_T pool_outstanding_bytes(ULONG tag)
{
    pool_state &s = state();
    std::lock_guard<std::mutex> lock(s.lock);
    SIZE_T bytes = 0;
    for (const auto &entry : s.blocks) {
        bytes += (tag == 0 || entry.second.tag == tag) ? entry.second.size : 0;
    }
    return bytes;
}

// Pauses nest: each constructor adds one and each destructor removes one, on the current thread
// only.
pool_injection_pause::pool_injection_pause() { ++t_injection_paused; }

pool_injection_pause::~pool_injection_pause() { --t_injection_paused; }

void pool_fail_nth(ULONG n)
{
    pool_state &s = state();
    std::lock_guard<std::mutex> lock(s.lock);
    // 0 disarms; any other n fails the nth allocation from now, counting only allocations on
    // unpaused threads.
    s.fail_nth = n;
}

ULONG pool_fail_pending()
{
    pool_state &s = state();
    std::lock_guard<std::mutex> lock(s.lock);
    return s.fail_nth;
}

LONGLONG pool_fail_happened_at()
{
    pool_state &s = state();
    std::lock_guard<std::mutex> lock(s.lock);
    return s.fail_happened_at;
}

void pool_fail_tag(ULONG tag)
{
    pool_state &s = state();
    std::lock_guard<std::mutex> lock(s.lock);
    s.fail_tag = tag;
}

// fail_happened_at is left alone, so the time of the last injected failure can still be read.
void pool_fail_reset()
{
    pool_state &s = state();
    std::lock_guard<std::mutex> lock(s.lock);
    s.fail_nth = 0;
    s.fail_tag = 0;
}

// Blocks left over from an earlier machine were reported when its drivers unloaded; they are
// kept (something may still point at them) but no longer counted.
void pool_boot()
{
    pool_state &s = state();
    std::lock_guard<std::mutex> lock(s.lock);
    for (const auto &entry : s.blocks) {
        s.retired.push_back(entry.first);
    }
    // Unlike pool_fail_reset, a new machine also clears fail_happened_at.
    s.blocks.clear();
    s.fail_nth = 0;
    s.fail_happened_at = 0;
    s.fail_tag = 0;
}

} // namespace platform

using namespace platform;

extern "C" {

PVOID NTAPI ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag)
{
    // The return address charges the block to the module that called this function.
    return pool_allocate(PoolType, NumberOfBytes, Tag, __builtin_return_address(0));
}

PVOID NTAPI ExAllocatePool(POOL_TYPE PoolType, SIZE_T NumberOfBytes)
{
    // Goes through the same type, IRQL and injection checks as the tagged calls, with a fixed tag.
    return pool_allocate(PoolType, NumberOfBytes, 0x656E6F4E /* "None" */, __builtin_return_address(0));
}

PVOID NTAPI ExAllocatePoolZero(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag)
{
    void *p = pool_allocate(PoolType, NumberOfBytes, Tag, __builtin_return_address(0));
    if (p != nullptr) {
        // Zeroes only NumberOfBytes; the rounded tail keeps the fresh fill.
        std::memset(p, 0, NumberOfBytes);
    }
    return p;
}

PVOID NTAPI ExAllocatePool2(POOL_FLAGS Flags, SIZE_T NumberOfBytes, ULONG Tag)
{
    constexpr POOL_FLAGS kind_flags = POOL_FLAG_NON_PAGED | POOL_FLAG_NON_PAGED_EXECUTE | POOL_FLAG_PAGED;
    constexpr POOL_FLAGS known = kind_flags | POOL_FLAG_USE_QUOTA | POOL_FLAG_UNINITIALIZED | POOL_FLAG_SESSION |
                                 POOL_FLAG_CACHE_ALIGNED | POOL_FLAG_RAISE_ON_FAILURE;
    const POOL_FLAGS kind = Flags & kind_flags;
    // Unknown bits stop, and exactly one of the three kind flags must be set: NON_PAGED together
    // with PAGED matches none of them and stops.
    if ((Flags & ~known) != 0 || (kind != POOL_FLAG_NON_PAGED && kind != POOL_FLAG_NON_PAGED_EXECUTE &&
                                  kind != POOL_FLAG_PAGED)) {
        verifier_stop("BAD_POOL_CALLER", "ExAllocatePool2 with invalid flags 0x%llx", (unsigned long long)Flags);
    }
    const bool aligned = (Flags & POOL_FLAG_CACHE_ALIGNED) != 0;
    // Plain NON_PAGED gives NonPagedPoolNx, NON_PAGED_EXECUTE gives NonPagedPool and PAGED gives
    // PagedPool, each switching to its cache-aligned type under POOL_FLAG_CACHE_ALIGNED; PAGED
    // with CACHE_ALIGNED gives PagedPoolCacheAligned and 64-byte alignment.
    LONG type = NonPagedPoolNx;
    if (kind == POOL_FLAG_PAGED) {
        type = aligned ? PagedPoolCacheAligned : PagedPool;
    } else if (kind == POOL_FLAG_NON_PAGED_EXECUTE) {
        type = aligned ? NonPagedPoolCacheAligned : NonPagedPool;
    } else if (aligned) {
        type = NonPagedPoolNxCacheAligned;
    }
    void *p = pool_allocate(type, NumberOfBytes, Tag, __builtin_return_address(0));
    if (p == nullptr && (Flags & POOL_FLAG_RAISE_ON_FAILURE) != 0) {
        verifier_stop("BAD_POOL_CALLER", "ExAllocatePool2 of %zu bytes with POOL_FLAG_RAISE_ON_FAILURE failed; the "
                      "raised exception is not handled", (size_t)NumberOfBytes);
    }
    // Zeroed unless POOL_FLAG_UNINITIALIZED is set, in which case the fresh fill stays visible.
    if (p != nullptr && (Flags & POOL_FLAG_UNINITIALIZED) == 0) {
        std::memset(p, 0, NumberOfBytes);
    }
    return p;
}

VOID NTAPI ExFreePoolWithTag(PVOID P, ULONG Tag)
{
    // Checks the tag against the one recorded at allocation.
    pool_free(P, true, Tag, "ExFreePoolWithTag");
}

VOID NTAPI ExFreePool(PVOID P)
{
    pool_free(P, false, 0, "ExFreePool");
}

} // extern "C"
