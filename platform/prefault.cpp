/*
 * Writes memory ahead of a thread's use so that the page faults happen while it is idle. The
 * constructor writes 32 KB of stack below its caller and one heap block. faulted compares the
 * thread's fault count with the count recorded at its last writeAhead, looking at most every 10
 * ms. writeAhead writes a new 64 KB block only when the process's anonymous resident pages exceed
 * written_high, a mark shared by all threads, and then raises that mark.
 */
#include "platform/prefault.h"

#include <alloca.h>
#include <atomic>
#include <cstdio>
#include <fcntl.h>
#include <cstdlib>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

namespace {

const size_t stack_bytes = 32 * 1024;
const size_t heap_bytes = 64 * 1024;
const int64_t look_spacing_ms = 10;

// The process's anonymous memory when a thread last wrote ahead, pages.
std::atomic<long> written_high{0};

void write_pages(volatile char* p, size_t bytes)
{
    // The page size is read once, on the first call.
    static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // One write per page is enough to fault each page in: 32 KB with 4 KB pages takes 8 writes.
    for (size_t i = 0; i < bytes; i += page)
        p[i] = 0;
}

__attribute__((noinline)) void write_stack()
{
    // The alloca block lives in write_stack's own frame and is released on return, leaving written
    // pages below the caller's frame.
    write_pages(static_cast<volatile char*>(alloca(stack_bytes)), stack_bytes);
}

long thread_faults()
{
    rusage usage;
    if (getrusage(RUSAGE_THREAD, &usage) != 0)
        return 0;
    // A failed getrusage reads as 0 faults; minor and major faults are counted together.
    return usage.ru_minflt + usage.ru_majflt;
}

// Resident pages that no file backs, or -1. Read without the heap.
long anonymous_pages()
{
    int fd = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    char text[128];
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    long size = 0, resident = 0, file = 0;
    if (n <= 0)
        return -1;
    text[n] = 0;
    // statm gives size, resident and file-backed resident pages; for example, 5000 resident with
    // 3000 file-backed yields 2000.
    return sscanf(text, "%ld %ld %ld", &size, &resident, &file) == 3 ? resident - file : -1;
}

int64_t now_ms()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

}  // namespace

Prefault::Prefault()
{
    write_stack();
    writeAhead();
}

bool Prefault::faulted()
{
    int64_t t = now_ms();
    // Within 10 ms of the last look it reports false without a system call. For example, looking
    // at 1000 and again at 1005 gives false, and faults then wait for the next look.
    if (t - looked_ms < look_spacing_ms)
        return false;
    looked_ms = t;
    return thread_faults() != faults;
}

void Prefault::writeAhead()
{
    long before = anonymous_pages();
    // No rise above the mark means no new block; the fault baseline is still reset so that faulted
    // stops reporting the same faults.
    if (before >= 0 && before <= written_high.load()) {
        faults = thread_faults();
        return;
    }
    auto* p = static_cast<volatile char*>(malloc(heap_bytes));
    if (p) {
        write_pages(p, heap_bytes);
        free(const_cast<char*>(p));
    }
    long after = anonymous_pages();
    long high = written_high.load();
    // Raises the mark only upward: a failed compare reloads high, and the loop stops once another
    // thread has set a value at least as large.
    while (after > high && !written_high.compare_exchange_weak(high, after)) {
    }
    // The baseline is taken after writing, so the faults of writing ahead are not reported.
    faults = thread_faults();
}
