// How much of a working set a core keeps in its caches across an idle gap:
// walks a chain of cache lines spread at random over WS bytes once after
// each sleep of GAP microseconds, and prints the median walk and its cost per
// line. On a quiet core a set that fits the core's cache walks at cache
// speed whatever the gap; a core shared with other work loses the set while
// it sleeps, and every line comes back from memory.
//
//     taskset -c 6 cache_retention [WS_KB [ROUNDS]]    (default 256 KB, 300 rounds)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <random>
#include <thread>
#include <vector>

namespace {

struct alignas(64) line_t {
    line_t* next;
};

double walk_us(line_t* start, size_t lines)
{
    auto t0 = std::chrono::steady_clock::now();
    line_t* p = start;
    for (size_t i = 0; i < lines; ++i)
        p = p->next;
    auto t1 = std::chrono::steady_clock::now();
    // keeps the walk from being optimised away
    asm volatile("" : : "r"(p) : "memory");
    return std::chrono::duration<double, std::micro>(t1 - t0).count();
}

}  // namespace

int main(int argc, char** argv)
{
    size_t ws_kb = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
    int rounds = argc > 2 ? std::atoi(argv[2]) : 300;
    if (ws_kb == 0 || rounds <= 0) {
        std::fprintf(stderr, "usage: %s [WS_KB [ROUNDS]]\n", argv[0]);
        return 2;
    }
    size_t lines = ws_kb * 1024 / sizeof(line_t);
    std::vector<line_t> set(lines);
    std::vector<size_t> order(lines);
    std::iota(order.begin(), order.end(), 0);
    std::shuffle(order.begin(), order.end(), std::mt19937(1));  // no stride for the prefetcher to follow
    for (size_t i = 0; i < lines; ++i)
        set[order[i]].next = &set[order[(i + 1) % lines]];

    std::printf("%zu KB, %zu lines, %d rounds per gap\n", ws_kb, lines, rounds);
    for (int gap_us : {100, 1000, 5000, 20000}) {
        std::vector<double> t;
        for (int i = 0; i < rounds; ++i) {
            std::this_thread::sleep_for(std::chrono::microseconds(gap_us));
            t.push_back(walk_us(&set[order[0]], lines));
        }
        std::sort(t.begin(), t.end());
        double median = t[t.size() / 2];
        std::printf("gap %6d us: walk median %7.1f us, p90 %7.1f us, %6.1f ns per line\n", gap_us, median,
                    t[t.size() * 9 / 10], median * 1000 / double(lines));
    }
    return 0;
}
