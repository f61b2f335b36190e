/*
 * Checks that platform_path prefixes only absolute paths with the root from platform_set_root. A
 * root of "" or any spelling of / leaves paths unchanged.
 */
#include <gtest/gtest.h>

#include "platform/paths.h"

TEST(Paths, RootPrefixesAbsolutePathsOnly)
{
    struct Case {
        const char* root;
        const char* in;
        const char* out;
    } cases[] = {
        {"", "/etc/linegw.conf", "/etc/linegw.conf"},
        {"/", "/etc/linegw.conf", "/etc/linegw.conf"},
        {"/tmp/r", "/etc/linegw.conf", "/tmp/r/etc/linegw.conf"},
        {"/tmp/r/", "/var/run/linegw.pid", "/tmp/r/var/run/linegw.pid"},
        {"/tmp/r", "relative/file", "relative/file"},
        {"/tmp/r", "", ""},
        // / spelt otherwise is still /
        {"/.", "/etc/linegw.conf", "/etc/linegw.conf"},
        {"/tmp/..", "/etc/linegw.conf", "/etc/linegw.conf"},
    };
    for (const auto& c : cases) {
        platform_set_root(c.root);
        EXPECT_EQ(platform_path(c.in), c.out) << c.root << " " << c.in;
    }
    // Reset so later tests start with no root.
    platform_set_root("");
}
