// The process's C++ new and delete. The strings, nodes and std::function
// state a SIP stack thread makes for each message come and go past glibc's
// per-thread cache (7 blocks a size), into its bins: on such a thread they
// are served from its block cache's C++ pool. Other threads get malloc and
// free as before. Linked only where the process is assembled (the daemon,
// and the SIP test applications the benchmarks drive), never in the
// sanitizer builds, whose own new and delete find the faults.
#include <cstddef>
#include <new>

#include "sip/core/block_cache.h"

void* operator new(std::size_t size) { return sipcore::block_new(size); }
void* operator new[](std::size_t size) { return sipcore::block_new(size); }

void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    try {
        return sipcore::block_new(size);
    } catch (...) {
        return nullptr;
    }
}

void* operator new[](std::size_t size, const std::nothrow_t& nt) noexcept { return ::operator new(size, nt); }

void operator delete(void* p) noexcept { sipcore::block_delete(p); }
void operator delete[](void* p) noexcept { sipcore::block_delete(p); }
void operator delete(void* p, std::size_t size) noexcept { sipcore::block_delete_sized(p, size); }
void operator delete[](void* p, std::size_t size) noexcept { sipcore::block_delete_sized(p, size); }
void operator delete(void* p, const std::nothrow_t&) noexcept { sipcore::block_delete(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { sipcore::block_delete(p); }
