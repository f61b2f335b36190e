// The process's resident anonymous memory, for tests of what the heap keeps.
#pragma once

#include <fstream>
#include <string>

// kB, or -1.
inline long anonymous_kb()
{
    std::ifstream in("/proc/self/smaps_rollup");
    std::string key;
    long kb = 0;
    while (in >> key) {
        if (key == "Anonymous:" && in >> kb)
            return kb;
        in.ignore(1 << 16, '\n');
    }
    return -1;
}
