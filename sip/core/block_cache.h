// A per-thread cache of freed memory blocks for osip. osip allocates every
// piece of a message (each header, parameter and URI part), prints into a
// fresh 8 KB buffer and zero-fills a 15 KB struct per transaction; glibc's
// own per-thread cache keeps only 7 blocks per size, so under load most of
// these went through its bins (sorting, consolidation, heap trimming).
// Every cached block is a genuine malloc block: a plain free() of an osip
// block, or osip_free() of a plain malloc block, stays correct.
// Only threads that ask for it keep a cache (the SIP stacks' threads): a
// thread that mostly frees what another allocated, such as one handed
// messages, would fill its cache once and keep it full for its life, with
// blocks that hold the other thread's heap pages.
// The same threads' C++ blocks can come from a small pool of their own: the
// library leaves C++'s new and delete as they are, and a program that wants
// the pool has its operator new and delete call block_new and block_delete.
#pragma once

#include <cstddef>

namespace sipcore {

// This thread keeps a cache from now on; other threads use malloc and free.
void block_cache_enable();
void* block_alloc(size_t size);
void block_free(void* p);
void* block_realloc(void* p, size_t size);
// Bytes this thread's cache holds.
size_t block_cache_bytes();
// Gives this thread's cached blocks back to malloc: scattered through the
// heap, they keep the pages around them from being returned to the system.
void block_cache_release();
// Gives back the cached blocks that no request took since the last call. A
// thread that frees more blocks of a size than it makes (those of messages
// another thread built) would otherwise fill its cache up to the cap, a
// little more at each call, and keep it full: called now and then (once a
// second), the cache keeps what the thread uses in that time.
void block_cache_decay();
// As operator new: from this thread's C++ pool when it keeps a cache, else
// from malloc; the new handler and std::bad_alloc when malloc has nothing.
void* block_new(size_t size);
// As operator delete, for blocks block_new gave; the sized form takes the
// size new was asked for.
void block_delete(void* p) noexcept;
void block_delete_sized(void* p, size_t size) noexcept;
// Hands osip these functions (once, before the parser first runs). Not in
// AddressSanitizer builds, where a cached block would hide a use after free.
void block_cache_install();

}  // namespace sipcore
