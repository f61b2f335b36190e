#include "sip/core/block_cache.h"

#include <algorithm>
#include <cstdlib>
#include <malloc.h>
#include <new>

#include <osipparser2/osip_port.h>

#if defined(__SANITIZE_ADDRESS__)
#define LG_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define LG_ASAN 1
#endif
#endif

namespace sipcore {

namespace {

// Size class k holds blocks of at least 16k - 8 usable bytes (glibc's chunk
// sizes are multiples of 16 with 8 bytes of header), and serves requests up
// to that size. The cache counts a small block as 16k - 8 bytes both ways, so
// taking one out needs no malloc_usable_size.
constexpr size_t small_max = 1024;
constexpr int classes = (small_max + 23) / 16 + 1;
constexpr int per_class = 512;
// A few larger blocks: the print buffer and the transaction struct.
constexpr size_t large_max = 32768;
constexpr int large_slots = 8;
constexpr size_t byte_limit = 1 << 20;

struct free_block_t {
    free_block_t* next;
};

struct large_t {
    void* p;
    size_t usable;
};

struct pool_t {
    free_block_t* head[classes] = {};
    unsigned short count[classes] = {};
    // The fewest blocks each list held since the last decay: that many were
    // not needed in the meantime.
    unsigned short low[classes] = {};
    large_t large[large_slots] = {};
    int large_count = 0;
    int large_low = 0;
    size_t bytes = 0;
};

struct cache_t {
    pool_t osip;
    pool_t cpp;
    ~cache_t();
};

// Off until the thread asks for a cache; blocks freed while the thread ends
// go straight back to malloc. Every allocation and free reads `active` alone:
// a plain pointer needs none of the guard that `cache` (it has a destructor)
// checks on each use.
thread_local bool cache_gone = false;
thread_local cache_t cache;
thread_local cache_t* active = nullptr;

void release_all(pool_t& c)
{
    for (int k = 0; k < classes; ++k) {
        while (free_block_t* b = c.head[k]) {
            c.head[k] = b->next;
            free(b);
        }
        c.count[k] = 0;
        c.low[k] = 0;
    }
    for (int i = 0; i < c.large_count; ++i)
        free(c.large[i].p);
    c.large_count = 0;
    c.large_low = 0;
    c.bytes = 0;
}

// Gives back the blocks no request took since the last decay.
void decay(pool_t& c)
{
    for (int k = 0; k < classes; ++k) {
        for (unsigned n = c.low[k]; n && c.head[k]; --n) {
            free_block_t* b = c.head[k];
            c.head[k] = b->next;
            --c.count[k];
            c.bytes -= 16 * size_t(k) - 8;
            free(b);
        }
        c.low[k] = c.count[k];
    }
    for (int n = c.large_low; n > 0 && c.large_count; --n) {
        large_t& l = c.large[--c.large_count];
        c.bytes -= l.usable;
        free(l.p);
    }
    c.large_low = c.large_count;
}

cache_t::~cache_t()
{
    cache_gone = true;
    active = nullptr;
    release_all(osip);
    release_all(cpp);
}

// The class a request of this size is served from: a block malloc'd for it
// has at least the class's usable size (malloc's smallest block has 24 bytes).
constexpr size_t class_of(size_t size) { return size <= 24 ? 2 : (size + 23) / 16; }

// size <= small_max
[[gnu::always_inline]] inline void* take_small(pool_t& c, size_t size)
{
    size_t k = class_of(size);
    if (free_block_t* b = c.head[k]) {
        c.head[k] = b->next;
        if (--c.count[k] < c.low[k])
            c.low[k] = c.count[k];
        c.bytes -= 16 * k - 8;
        return b;
    }
    return malloc(size);
}

[[gnu::always_inline]] inline void* take(pool_t& c, size_t size)
{
    if (size <= small_max)
        return take_small(c, size);
    for (int i = 0; i < c.large_count; ++i)
        if (c.large[i].usable >= size && c.large[i].usable <= size + size / 4) {
            void* p = c.large[i].p;
            c.bytes -= c.large[i].usable;
            c.large[i] = c.large[--c.large_count];
            c.large_low = std::min(c.large_low, c.large_count);
            return p;
        }
    return malloc(size);
}

// k: a small class whose usable size the block has (k >= 1).
[[gnu::always_inline]] inline void keep_small(pool_t& c, void* p, size_t k, size_t limit)
{
    size_t counted = 16 * k - 8;
    if (c.count[k] >= per_class || c.bytes + counted > limit) {
        free(p);
        return;
    }
    auto* b = static_cast<free_block_t*>(p);
    b->next = c.head[k];
    c.head[k] = b;
    ++c.count[k];
    c.bytes += counted;
}

[[gnu::always_inline]] inline void keep(pool_t& c, void* p, size_t limit, size_t largest)
{
    size_t usable = malloc_usable_size(p);
    size_t k = (usable + 8) / 16;
    if (k < classes) {
        if (usable < sizeof(free_block_t))
            free(p);
        else
            keep_small(c, p, k, limit);
        return;
    }
    if (usable > largest || c.large_count == large_slots || c.bytes + usable > limit) {
        free(p);
        return;
    }
    c.large[c.large_count++] = large_t{p, usable};
    c.bytes += usable;
}

}  // namespace

void block_cache_enable()
{
    if (!cache_gone)
        active = &cache;
}

void* block_alloc(size_t size)
{
    cache_t* c = active;
    return c ? take(c->osip, size) : malloc(size);
}

void block_free(void* p)
{
    cache_t* c = active;
    if (!c)
        free(p);
    else if (p)
        keep(c->osip, p, byte_limit, large_max);
}

void* block_realloc(void* p, size_t size) { return realloc(p, size); }

size_t block_cache_bytes()
{
    const cache_t* c = active;
    return c ? c->osip.bytes + c->cpp.bytes : 0;
}

void block_cache_release()
{
    if (cache_t* c = active) {
        release_all(c->osip);
        release_all(c->cpp);
    }
}

void block_cache_decay()
{
    if (cache_t* c = active) {
        decay(c->osip);
        decay(c->cpp);
    }
}

namespace {

// C++'s own small blocks (new and delete) in a pool of their own: what one
// message makes and frees is a few kB, and a larger pool, or one that kept
// large blocks, would only keep memory.
constexpr size_t cpp_byte_limit = 128 << 10;

// The C++ pool keeps no large blocks: no search for one.
[[gnu::always_inline]] inline void* cpp_alloc(size_t size)
{
    cache_t* c = active;
    return c && size <= small_max ? take_small(c->cpp, size) : malloc(size);
}

// What new does when malloc has nothing: out of line, so that the common
// path keeps no loop and no registers for it.
[[gnu::noinline, gnu::cold]] void* new_retry(size_t size)
{
    for (;;) {
        std::new_handler handler = std::get_new_handler();
        if (!handler)
            throw std::bad_alloc();
        handler();
        if (void* p = cpp_alloc(size))
            return p;
    }
}

// Whether malloc's blocks have the usable size class_of assumes, as glibc's
// do; another malloc (valgrind's, one preloaded, a sanitizer's) may give
// exactly the size asked for. False until checked, while other static
// constructors run.
bool probe_malloc_rounding()
{
    static const size_t sizes[] = {1, 24, 25, 40, 41, 500, 1000, 1017, 1024};
    for (size_t size : sizes) {
        void* p = malloc(size);
        bool ok = p && malloc_usable_size(p) >= 16 * class_of(size) - 8;
        free(p);
        if (!ok)
            return false;
    }
    return true;
}
const bool malloc_rounds_up = probe_malloc_rounding();

}  // namespace

void* block_new(size_t size)
{
    size = size ? size : 1;
    if (void* p = cpp_alloc(size))
        return p;
    return new_retry(size);
}

void block_delete(void* p) noexcept
{
    cache_t* c = active;
    if (!c)
        free(p);
    else if (p)
        keep(c->cpp, p, cpp_byte_limit, 0);
}

// The size names the class without asking malloc: block_new served that
// size from that class or from malloc.
void block_delete_sized(void* p, size_t size) noexcept
{
    cache_t* c = active;
    if (!c || size > small_max)
        free(p);
    else if (!malloc_rounds_up)
        block_delete(p);
    else if (p)
        keep_small(c->cpp, p, class_of(size), cpp_byte_limit);
}

void block_cache_install()
{
#ifndef LG_ASAN
    osip_set_allocators(block_alloc, block_realloc, block_free);
#endif
}

}  // namespace sipcore
