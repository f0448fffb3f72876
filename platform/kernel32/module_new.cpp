// Built into every module the machine loads: the module's own new expressions allocate from
// the heap through the stand-in, so that an injected heap failure reaches them as a verifier's
// low-resource simulation reaches a Windows module's C++ allocations. A module binds its own
// symbols first, so these replace operator new for the module's code alone; delete stays the
// C++ runtime's, which frees what these return.
#include <platform/heap.h>
#include <new>

void *operator new(std::size_t size)
{
    return platform::heap_module_new(size, false, false, __builtin_return_address(0));
}

void *operator new[](std::size_t size)
{
    return platform::heap_module_new(size, true, false, __builtin_return_address(0));
}

void *operator new(std::size_t size, const std::nothrow_t &) noexcept
{
    return platform::heap_module_new(size, false, true, __builtin_return_address(0));
}

void *operator new[](std::size_t size, const std::nothrow_t &) noexcept
{
    return platform::heap_module_new(size, true, true, __builtin_return_address(0));
}
