// Memory a thread is about to use, written while the thread has nothing else
// to do. A write to a fresh page, or to any page after the process forked a
// command, is a page fault, and on a virtual machine one costs tens of
// microseconds: where calls come now and then, the heap each one grows and
// the stack it runs on had their faults on the call itself, several a call.
#pragma once

#include <cstddef>

// Writes the next 32 KB of the calling thread's stack below the caller's
// frame, and takes, writes and gives back a 64 KB heap block, so that the next
// allocations find written pages. The block is below malloc's own mapping and
// trim thresholds: it comes from the thread's heap and goes back there.
// Cheap when the pages are written already; call it when the thread is idle.
void prefault_idle();
