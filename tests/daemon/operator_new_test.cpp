// The daemon's C++ new and delete: on a SIP stack thread (one that keeps a
// block cache) every form of them goes through the cache's C++ pool; the
// sanitizer builds keep their own.
#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <string>
#include <thread>

#include "sip/core/block_cache.h"
#include "support/sanitized.h"

using namespace sipcore;

namespace {

TEST(OperatorNew, SipThreadsBlocksGoThroughTheirCache)
{
    // Through a volatile pointer: the compiler may drop a new whose block
    // only goes to delete.
    static void* volatile made;
    const struct {
        const char* form;
        std::function<void()> make_and_free;
    } cases[] = {
        {"new, sized delete", [] { made = new std::string(200, 'a'); delete static_cast<std::string*>(made); }},
        {"new[], delete[]", [] { made = new char[300]; delete[] static_cast<char*>(made); }},
        {"nothrow new, delete", [] { made = new (std::nothrow) int(1); delete static_cast<int*>(made); }},
        {"nothrow new[], delete[]", [] { made = new (std::nothrow) int[50]; delete[] static_cast<int*>(made); }},
    };
    std::thread([&cases] {
        block_cache_enable();
        for (const auto& c : cases) {
            size_t before = block_cache_bytes();
            c.make_and_free();
#ifdef LINEGW_SANITIZED
            EXPECT_EQ(block_cache_bytes(), before) << c.form;
#else
            EXPECT_GT(block_cache_bytes(), before) << c.form;
#endif
            block_cache_release();
        }
    }).join();
}

}  // namespace
