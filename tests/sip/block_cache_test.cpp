// The per-thread cache of osip's memory blocks and its C++ pool.
#include <gtest/gtest.h>

#include <malloc.h>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "sip/core/block_cache.h"
#include "support/sanitized.h"

using namespace sipcore;

namespace {

TEST(SipBlockCache, FreedBlockServesOnlyRequestsItFits)
{
    block_cache_enable();
    // Sizes malloc itself rounds to, so that the address-sanitizer build's
    // exact block sizes reuse them too.
    for (size_t size : {24ul, 104ul, 1000ul, 8000ul, 15000ul}) {
        void* p = block_alloc(size);
        ASSERT_NE(p, nullptr);
        size_t usable = malloc_usable_size(p);
        block_free(p);
        EXPECT_EQ(block_alloc(size), p) << size;
        block_free(p);
        // Never a block smaller than asked for.
        void* q = block_alloc(usable + 1);
        EXPECT_GE(malloc_usable_size(q), usable + 1) << size;
        block_free(q);
    }
}

TEST(SipBlockCache, BoundedAndReleasedOnRequestAndWhenTheThreadEnds)
{
    std::thread([] {
        block_cache_enable();
        std::vector<void*> blocks;
        for (int i = 0; i < 20000; ++i)
            blocks.push_back(block_alloc(static_cast<size_t>(16 + i % 900)));
        for (int i = 0; i < 20; ++i)
            blocks.push_back(block_alloc(8000));
        for (void* p : blocks)
            block_free(p);
        EXPECT_GT(block_cache_bytes(), 0u);
        EXPECT_LE(block_cache_bytes(), (1u << 20) + (128u << 10));  // osip's blocks, and C++'s
        // Given back on request; the cache then serves freed blocks again.
        block_cache_release();
        EXPECT_EQ(block_cache_bytes(), 0u);
        void* p = block_alloc(104);
        block_free(p);
        void* q = block_alloc(104);
        EXPECT_EQ(q, p);
        block_free(q);
        for (int i = 0; i < 20; ++i)
            blocks[size_t(i)] = block_alloc(static_cast<size_t>(16 + i * 40));
        for (int i = 0; i < 20; ++i)
            block_free(blocks[size_t(i)]);
        EXPECT_GT(block_cache_bytes(), 0u);
    }).join();
    // A leak check (the address-sanitizer build) sees the rest freed at the thread's end.
}

TEST(SipBlockCache, DecayGivesBackWhatNoRequestTook)
{
    std::thread([] {
        block_cache_enable();
        // Each period the thread takes and gives back blocks of its own, and
        // frees more of the same sizes that another thread made (the blocks
        // of messages handed to it), small and large, osip's and C++'s.
        auto period = [] {
            std::vector<void*> own;
            for (int i = 0; i < 20; ++i)
                own.push_back(block_alloc(200));
            own.push_back(block_alloc(8000));
            for (void* p : own)
                block_free(p);
            for (int i = 0; i < 50; ++i)
                block_free(malloc(200));
            block_free(malloc(8000));
            for (int i = 0; i < 30; ++i)
                block_delete(malloc(100));
            block_cache_decay();
        };
        period();
        period();
        size_t steady = block_cache_bytes();
        EXPECT_GE(steady, 20 * 200u + 8000u) << "the blocks the thread uses stay";
        for (int i = 0; i < 20; ++i)
            period();
        EXPECT_LE(block_cache_bytes(), steady);
        // None taken since the last decay: all given back.
        block_cache_decay();
        EXPECT_EQ(block_cache_bytes(), 0u);
    }).join();
}

TEST(SipBlockCache, ThreadThatDidNotAskKeepsNothing)
{
    // Blocks made on a cache's thread and freed on another (a message handed
    // on) go back to malloc there, whatever their number.
    std::vector<void*> blocks;
    std::thread([&blocks] {
        block_cache_enable();
        for (int i = 0; i < 2000; ++i)
            blocks.push_back(block_alloc(static_cast<size_t>(24 + i % 500)));
        blocks.push_back(block_alloc(15000));
    }).join();
    std::thread([&blocks] {
        for (void* p : blocks)
            block_free(p);
        EXPECT_EQ(block_cache_bytes(), 0u);
        void* p = block_alloc(104);
        ASSERT_NE(p, nullptr);
        block_free(p);
        block_cache_release();
        EXPECT_EQ(block_cache_bytes(), 0u);
    }).join();
}

TEST(SipBlockCache, CppPoolServesOnlyItsThread)
{
    std::vector<void*> handed;
    std::thread([&handed] {
        block_cache_enable();
        void* a = block_new(200);
        size_t before = block_cache_bytes();
        block_delete(a);
        EXPECT_GT(block_cache_bytes(), before);
        // the next block of that size is the one freed
        EXPECT_EQ(block_new(200), a);
        block_delete(a);
        for (size_t i = 0; i < 100; ++i)
            handed.push_back(block_new(64 + i));
    }).join();
    // made on a cache's thread, freed on another: malloc's again
    std::thread([&handed] {
        for (void* p : handed)
            block_delete(p);
        EXPECT_EQ(block_cache_bytes(), 0u);
        void* p = block_new(3000);
        ASSERT_NE(p, nullptr);
        block_delete_sized(p, 3000);
    }).join();
}

TEST(SipBlockCache, LeavesTheProgramsNewAndDeleteAlone)
{
    // Whatever links the SIP core keeps its own allocator: C++'s new and
    // delete on a cache's thread do not pass through the cache.
    std::thread([] {
        block_cache_enable();
        auto* s = new std::string(200, 'a');
        size_t before = block_cache_bytes();
        delete s;
        EXPECT_EQ(block_cache_bytes(), before);
        void* p = ::operator new(100);
        ::operator delete(p);
        EXPECT_EQ(block_cache_bytes(), before);
        block_cache_release();
    }).join();
}

#ifndef LINEGW_SANITIZED
TEST(SipBlockCache, SizedDeleteFilesABlockWhereEveryRequestOfItsClassFits)
{
    // A sized delete files the block by the size new was asked for: any
    // request served from that class afterwards must fit in it. Sizes at the
    // class edges, and past the small classes (not kept). (The sanitizers'
    // malloc gives blocks of the exact size asked for.)
    std::thread([] {
        block_cache_enable();
        const struct {
            size_t size;
            size_t largest_of_class;  // the largest request the class serves (1024 at most)
            bool kept;
        } cases[] = {
            {1, 24, true},      {24, 24, true},     {25, 40, true},     {40, 40, true},
            {41, 56, true},     {200, 200, true},   {201, 216, true},   {1000, 1000, true},
            {1001, 1016, true}, {1016, 1016, true}, {1017, 1024, true}, {1024, 1024, true},
            {1025, 0, false},   {4000, 0, false},
        };
        for (const auto& c : cases) {
            void* p = block_new(c.size);
            size_t before = block_cache_bytes();
            block_delete_sized(p, c.size);
            EXPECT_EQ(block_cache_bytes() > before, c.kept) << c.size;
            if (!c.kept)
                continue;
            void* q = block_new(c.largest_of_class);
            EXPECT_EQ(q, p) << c.size;
            EXPECT_GE(malloc_usable_size(q), c.largest_of_class) << c.size;
            block_delete_sized(q, c.largest_of_class);
        }
        block_cache_release();
    }).join();
}
#endif

}  // namespace
