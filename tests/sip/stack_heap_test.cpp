// The stack and glibc's malloc: what a steady load leaves free in the heap
// goes back to the system. Release build only: the sanitizers' malloc is
// their own.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <vector>

#include "sip_peer.h"
#include "support/anonymous_memory.h"
#include "support/sanitized.h"

using namespace sipcore;
using namespace siptest;

// Pages left free between blocks still in use (as a load that rises a
// little, then falls back, leaves them in the stack thread's arena) are
// given back within a minute though no burst of transactions ended.
TEST(StackHeap, FreePagesBetweenLiveBlocksGoBackUnderASteadyLoad)
{
#ifdef LINEGW_SANITIZED
    GTEST_SKIP() << "the sanitizers' malloc keeps its own pages";
#endif
    std::atomic<int64_t> now{0};
    stack_config_t cfg;
    cfg.clock_ms = [&now] { return now.load(); };
    Recorder rec;
    Stack stack(&rec, cfg);
    rec.stack = &stack;
    stack.start();
    // 8 MB in blocks of two to a page, one of every 16 kept: seven pages of
    // eight free, none of them at the arena's top.
    std::vector<void*> kept;
    stack.call([&] {
        std::vector<void*> all;
        for (int i = 0; i < 4096; ++i) {
            all.push_back(malloc(2000));
            static_cast<char*>(all.back())[0] = 1;
        }
        for (size_t i = 0; i < all.size(); ++i)
            if (i % 16 == 15)
                kept.push_back(all[i]);
            else
                free(all[i]);
        return 0;
    });
    stack.call([] { return 0; });
    long held = anonymous_kb();
    ASSERT_GT(held, 0);
    now = 61000;
    // Two passes of the loop: the first's housekeeping has run once the
    // second's task does.
    stack.call([] { return 0; });
    stack.call([] { return 0; });
    long after = anonymous_kb();
    EXPECT_LT(after, held - 4096) << "kB before " << held << ", after " << after;
    stack.call([&] {
        for (void* p : kept)
            free(p);
        return 0;
    });
}
