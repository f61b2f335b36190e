#include "platform/prefault.h"

#include <alloca.h>
#include <cstdlib>
#include <unistd.h>

namespace {

const size_t stack_bytes = 32 * 1024;
const size_t heap_bytes = 64 * 1024;

void write_pages(volatile char* p, size_t bytes)
{
    static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    for (size_t i = 0; i < bytes; i += page)
        p[i] = 0;
}

__attribute__((noinline)) void prefault_stack()
{
    write_pages(static_cast<volatile char*>(alloca(stack_bytes)), stack_bytes);
}

}  // namespace

void prefault_idle()
{
    prefault_stack();
    auto* p = static_cast<volatile char*>(malloc(heap_bytes));
    if (!p)
        return;
    write_pages(p, heap_bytes);
    free(const_cast<char*>(p));
}
