// Writing the heap ahead and glibc's malloc. Release build only: the
// sanitizers' malloc is their own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/resource.h>
#include <vector>

#include "platform/prefault.h"
#include "support/anonymous_memory.h"
#include "support/sanitized.h"

namespace {

long faults()
{
    rusage usage;
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_minflt + usage.ru_majflt;
}

// Blocks of 1 KB, each written, held until the end of the test.
struct Held {
    std::vector<void*> blocks;
    void take(size_t kb)
    {
        for (size_t i = 0; i < kb; ++i) {
            blocks.push_back(malloc(1024));
            static_cast<volatile char*>(blocks.back())[512] = 1;
        }
    }
    ~Held()
    {
        for (void* p : blocks)
            free(p);
    }
};

}  // namespace

// A steady load splits the written block into small ones still in use; a
// fault then (code paged back in, a page a trim gave back) is no reason to
// write a new one: under months of such faults the heap would creep. Once
// the heap grows past it, writing ahead spares the next blocks their faults.
TEST(Prefault, WritesAheadOnlyOnceTheHeapGrewPastWhatWasWritten)
{
#ifdef LINEGW_SANITIZED
    GTEST_SKIP() << "the sanitizers' malloc keeps its own pages";
#endif
    Prefault prefault;
    Held held;
    held.take(48);  // out of the 64 KB just written
    long before = anonymous_kb();
    ASSERT_GT(before, 0);
    for (int i = 0; i < 4; ++i)
        prefault.writeAhead();
    long after = anonymous_kb();
    EXPECT_LT(after - before, 32) << "kB before " << before << ", after " << after;

    held.take(256);  // the heap grows
    prefault.writeAhead();
    long f = faults();
    held.take(48);
    EXPECT_LT(faults() - f, 4);
}
