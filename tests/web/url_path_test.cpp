#include <gtest/gtest.h>

#include "web/url_path.h"

TEST(UrlPath, EverySpellingOfAPathIsOne)
{
    const struct {
        const char* url;
        const char* path;
    } cases[] = {
        {"/config.js", "/config.js"},   {"//config.js", "/config.js"},     {"/./config.js", "/config.js"},
        {"/config.js/", "/config.js"},  {"///.//config.js/.", "/config.js"}, {"", "/"},
        {"/", "/"},                     {"/./", "/"},                      {"/a//b/./c", "/a/b/c"},
        {"/a/../b", "/a/../b"},         {"/..", "/.."},                    {"/.../x", "/.../x"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(normalise_url_path(c.url), c.path) << c.url;
}

TEST(UrlPath, NamesAreEscapedForTheListPage)
{
    EXPECT_EQ(html_escape("<a href=\"x\">&'"), "&lt;a href=&quot;x&quot;&gt;&amp;&#39;");
    EXPECT_EQ(url_escape_path("/sub/a b\"<>#?.txt"), "/sub/a%20b%22%3C%3E%23%3F.txt");
    EXPECT_EQ(url_escape_path("/Я"), "/%D0%AF");
}
