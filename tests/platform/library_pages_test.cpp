#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "core/base64.h"
#include "platform/library_pages.h"

namespace {

// Resident pages of a library's read-only mappings: those with no page
// written (code, constants), and the written ones (relocated tables, made
// read-only after the relocations: the process's own copies).
struct resident_t {
    long clean_kb = 0;
    long own_kb = 0;
};

// Sums /proc/self/smaps over the mappings of a file whose name holds name.
resident_t resident(const std::string& name)
{
    std::ifstream smaps("/proc/self/smaps");
    resident_t r;
    std::string line;
    bool mine = false;
    long rss = 0;
    while (std::getline(smaps, line)) {
        std::istringstream in(line);
        std::string range, perms, offset, dev, inode, path;
        if (line.find('-') < line.find(' ') && in >> range >> perms >> offset >> dev >> inode) {
            in >> path;
            mine = path.find(name) != std::string::npos && perms[1] != 'w';
            continue;
        }
        long kb = 0;
        if (!mine)
            continue;
        if (sscanf(line.c_str(), "Rss: %ld kB", &kb) == 1)
            rss = kb;
        else if (sscanf(line.c_str(), "Anonymous: %ld kB", &kb) == 1)
            (kb ? r.own_kb : r.clean_kb) += kb ? kb : rss;
    }
    return r;
}

}  // namespace

TEST(LibraryPages, CodeAndConstantsGoBackDataStaysAndTheLibraryStillWorks)
{
    EXPECT_EQ(Base64Encode("linegw", 6), "bGluZWd3");   // OpenSSL's code in use
    resident_t before = resident("libcrypto.so");
    ASSERT_GT(before.clean_kb, 0);
    ASSERT_GT(before.own_kb, 0);
    resident_t libc_before = resident("libc.so");

    EXPECT_GE(library_pages_release(), size_t(before.clean_kb) * 1024);

    // A symbol looked up since (a first call through the PLT) may have read
    // its hash table again.
    resident_t after = resident("libcrypto.so");
    EXPECT_LT(after.clean_kb, before.clean_kb / 4) << before.clean_kb;
    EXPECT_EQ(after.own_kb, before.own_kb);
    // The runtimes every thread runs in stay.
    EXPECT_GT(resident("libc.so").clean_kb, libc_before.clean_kb / 2);

    EXPECT_EQ(Base64Encode("linegw", 6), "bGluZWd3");
    EXPECT_GT(resident("libcrypto.so").clean_kb, 0);
}
