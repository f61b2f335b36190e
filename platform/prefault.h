// Memory a thread is about to use, written while the thread has nothing else
// to do. A write to a fresh page is a page fault, and on a virtual machine one
// costs tens of microseconds: where calls come now and then and stay up, each
// grows the heap of the threads on its way and met those faults itself.
#pragma once

#include <cstdint>

class Prefault {
public:
    // Writes the stack below the caller's frame and the heap's next block
    // once: the thread's first messages find them written.
    Prefault();
    // After a busy pass: true when the thread met page faults since it last
    // wrote ahead, so that writing ahead is worth it once it is idle again.
    // Looks (a system call) at most every 10 ms.
    bool faulted();
    // When idle after faulted() said so: takes, writes and gives back a 64 KB
    // heap block, so that the next allocations find written pages. The block
    // is below malloc's mapping and trim thresholds: it comes from the
    // thread's heap and stays there, written. Only once the process's
    // anonymous memory rose past where the last writing ahead (of any
    // thread) left it: faults that are not the heap growing (code paged
    // back in, pages a trim gave back written again) would otherwise write a
    // new 64 KB each, where a steady load had split the last one.
    void writeAhead();

private:
    long faults = 0;       // the thread's page faults after it last wrote ahead
    int64_t looked_ms = 0;
};
