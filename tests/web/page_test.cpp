// The pieces of the update and install pages: the escapes of what goes into
// their scripts, the feeds' address rewrite, the package names, and the
// streamed body read in blocks of any size.
#include <gtest/gtest.h>

#include <unistd.h>

#include "web/ipk_install.h"
#include "web/page_script.h"
#include "web/update_page.h"

TEST(PageScript, HeadTailAndEscapes)
{
    EXPECT_EQ(pageHead.size(), 1167u);
    EXPECT_EQ(pageTail.size(), 124u);
    EXPECT_EQ(script_call("f()"),
              "<script language=\"javascript\" type=\"text/javascript\">\n<!--\nwindow.top.window.f();\n-->\n"
              "</script>\n");
    const struct {
        const char* text;
        const char* escaped;
        const char* lines;
    } cases[] = {
        {"plain text 1.0", "plain text 1.0", "plain text 1.0"},
        {"it's a\\b", "it\\'s a\\\\b", "it\\'s a\\\\b"},
        {"</script><b>", "\\x3c/script>\\x3cb>", "&lt;/script&gt;&lt;b&gt;"},
        {"from \"A <a@b>\" & co", "from \"A \\x3ca@b>\" & co", "from \"A &lt;a@b&gt;\" &amp; co"},
        {"one\ntwo\n", "one\\x0atwo\\x0a", "one<br>two<br>"},
        {"tab\there\r", "tab\\x09here\\x0d", "tab\\x09here\\x0d"},
        {"Ошибка", "Ошибка", "Ошибка"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(js_escape(c.text), c.escaped) << c.text;
        EXPECT_EQ(js_escape_output(c.text), c.lines) << c.text;
    }
}

TEST(UpdatePage, FeedAddressesAreReplacedLiterally)
{
    const struct {
        const char* repo;
        const char* in;
        const char* out;
    } cases[] = {
        {"http://new", "src/gz base http://old/feeds/zr-40/base\n", "src/gz base http://new/base\n"},
        // greedy up to the last /zr-40 followed by more path
        {"http://new", "src a https://o/zr-40/x/zr-40/y", "src a http://new/y\n"},
        {"http://new", "src a http://o/zr-40\ndest root /\n", "src a http://o/zr-40\ndest root /\n"},
        {"http://n/a\\1\\\\b", "src a ftp://o/zr-40/b\n", "src a http://n/a\\1\\\\b/b\n"},
        {"http://new", "", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(rewrite_opkg_config(c.in, c.repo), c.out) << c.in;
}

TEST(UpdatePage, PackageNamesOnly)
{
    const struct {
        const char* text;
        bool ok;
        std::vector<std::string> names;
    } cases[] = {
        {"", true, {}},
        {"linegw", true, {"linegw"}},
        {"  linegw  lib-foo+x_1.2 ", true, {"linegw", "lib-foo+x_1.2"}},
        {"-force-depends linegw", false, {}},
        {"linegw --nodeps", false, {}},
        {"linegw;reboot", false, {}},
        {"$(reboot)", false, {}},
        {"a\tb", false, {}},
        {"a\nb", false, {}},
        {"a'b", false, {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> names;
        EXPECT_EQ(split_package_names(c.text, names), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(names, c.names) << c.text;
        }
    }
}

TEST(UpdatePage, ListLinesBecomeCalls)
{
    const struct {
        const char* line;
        const char* call;   // null: not shown
    } cases[] = {
        {"linegw - 1.0 - 1.1\n", "addToListUpgradable('linegw', '1.0', '1.1')"},
        {"libfoo - 2.0 - 2.1 - r2\r\n", "addToListUpgradable('libfoo', '2.0', '2.1 - r2')"},
        {"it's - 1 - <2>", "addToListUpgradable('it\\'s', '1', '\\x3c2>')"},
        {"name - 1.0\n", nullptr},
        {"Collected errors:\n", nullptr},
        {"a-b - c-d - e\n", "addToListUpgradable('a-b', 'c-d', 'e')"},
    };
    ListProcessor list(-1, -1, "");
    for (const auto& c : cases) {
        std::string line = c.line;
        EXPECT_EQ(list.filterLine(line), c.call != nullptr) << c.line;
        if (c.call) {
            EXPECT_EQ(line, script_call(c.call)) << c.line;
        }
    }
}

namespace {

// The whole body of a processor read in blocks of at most block bytes.
std::string body_of(UpdateProcessor& p, size_t block)
{
    std::string out;
    std::vector<char> buffer(block);
    for (int guard = 0; guard < 100000; guard++) {
        ssize_t n = p.read(out.size(), buffer.data(), block);
        if (n < 0)
            return out;
        EXPECT_GT(n, 0) << "a block of nothing";
        out.append(buffer.data(), size_t(n));
    }
    ADD_FAILURE() << "no end";
    return out;
}

// A processor reading a command's output (from a file: more than a pipe
// holds), its child none.
template <typename Processor>
std::string streamed(const std::string& output, size_t block)
{
    char name[] = "/tmp/linegw-output-XXXXXX";
    int fd = mkstemp(name);
    unlink(name);
    EXPECT_EQ(write(fd, output.data(), output.size()), ssize_t(output.size()));
    lseek(fd, 0, SEEK_SET);
    Processor p(fd, -1, "");
    return body_of(p, block);
}

}  // namespace

TEST(UpdatePage, TheBodyIsHeadFilteredLinesAndTailInBlocksOfAnySize)
{
    std::string output = "Downloading x.\n * opkg_conf_parse_file: Duplicate src. Skipping.\n"
                         "Updated.\n" + std::string(70000, 'x') + "\nlast without newline";
    for (size_t block : {32768, 7, 2}) {
        EXPECT_EQ(streamed<UpdateProcessor>(output, block),
                  pageHead + "Downloading x.\nUpdated.\n" + std::string(70000, 'x') + "\nlast without newline" +
                      pageTail)
            << block;
        EXPECT_EQ(streamed<ListProcessor>("a - 1 - 2\nno\n", block),
                  pageHead + script_call("addToListUpgradable('a', '1', '2')") + pageTail);
    }
    EXPECT_EQ(streamed<UpdateProcessor>("", 32768), pageHead + pageTail);
}

TEST(IpkInstall, RefusedRequestsFinishAtOnce)
{
    const std::string refusal = ipk_refusal_page();
    EXPECT_EQ(refusal, "<html><body>" + script_call("ipkInstallFinished(1, 'not logged in', '')") +
                           "</body></html>\r\n");
    PageUser reader{"bob", "[::1]", 0};
    const struct {
        bool allowed;
        const char* body;
    } cases[] = {
        {false, refusal.c_str()},
        {true, "<html><body><script language=\"javascript\" type=\"text/javascript\">\n<!--\n"
               "window.top.window.ipkInstallFinished(1, 'access denied', '');\n-->\n</script>\n</body></html>\r\n"},
    };
    for (const auto& c : cases) {
        char name[] = "/tmp/linegw-ipk-XXXXXX";
        close(mkstemp(name));
        {
            IpkProcessor p(c.allowed, reader, name, "");
            EXPECT_EQ(body_of(p, 10), c.body);
        }
        EXPECT_NE(access(name, F_OK), 0) << "the upload is deleted with the page";
    }
}
