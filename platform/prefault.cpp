#include "platform/prefault.h"

#include <alloca.h>
#include <cstdlib>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

namespace {

const size_t stack_bytes = 32 * 1024;
const size_t heap_bytes = 64 * 1024;
const int64_t look_spacing_ms = 10;

void write_pages(volatile char* p, size_t bytes)
{
    static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    for (size_t i = 0; i < bytes; i += page)
        p[i] = 0;
}

__attribute__((noinline)) void write_stack()
{
    write_pages(static_cast<volatile char*>(alloca(stack_bytes)), stack_bytes);
}

long thread_faults()
{
    rusage usage;
    if (getrusage(RUSAGE_THREAD, &usage) != 0)
        return 0;
    return usage.ru_minflt + usage.ru_majflt;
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
    if (t - looked_ms < look_spacing_ms)
        return false;
    looked_ms = t;
    return thread_faults() != faults;
}

void Prefault::writeAhead()
{
    auto* p = static_cast<volatile char*>(malloc(heap_bytes));
    if (p) {
        write_pages(p, heap_bytes);
        free(const_cast<char*>(p));
    }
    faults = thread_faults();
}
