#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

#include "support/file_text.h"
#include "support/log_capture.h"
#include "web/user_list.h"

namespace {

struct UsersFile : ::testing::Test {
    std::string dir, file;
    void SetUp() override
    {
        char t[] = "/tmp/linegw-users-XXXXXX";
        dir = mkdtemp(t);
        file = dir + "/users.txt";
        userList.clear();
        userList.setPath(file);
    }
    void TearDown() override
    {
        userList.clear();
        std::system(("rm -rf " + dir).c_str());
    }
};

}  // namespace

TEST_F(UsersFile, LinesLoadMergeAndWriteBackInNameOrder)
{
    spill(file,
          "zed:pw:0:last\n"
          "short:pw:0\n"          // no comment field
          "colons:p w:1:a:b::c\n"
          "hex:pw:0x1:\n"
          "nothing:pw::x\n"
          "neg:pw: -1:\n"
          "big:pw:4294967297:\n"
          "\n"
          "noperm\n"
          "trail:pw:7:");         // no final newline
    userList.add("kept", WebUser{"k", 2, "in memory"});
    LogCapture log;
    userList.load();
    EXPECT_EQ(log.count("invalid line"), 4u);
    for (const char* n : {"invalid line 2", "invalid line 4", "invalid line 8", "invalid line 9"})
        EXPECT_TRUE(log.contains(file + ": " + n)) << n;

    WebUser u;
    ASSERT_TRUE(userList.find("neg", u));
    EXPECT_EQ(u.permissions, -1);
    ASSERT_TRUE(userList.find("big", u));
    EXPECT_EQ(u.permissions, 1);   // the low 32 bits
    ASSERT_TRUE(userList.find("colons", u));
    EXPECT_EQ(u.password, "p w");
    EXPECT_EQ(u.comment, "a:b::c");
    EXPECT_FALSE(userList.find("hex", u));

    ASSERT_TRUE(userList.save());
    EXPECT_EQ(slurp(file),
              "big:pw:1:\ncolons:p w:1:a:b::c\nkept:k:2:in memory\nneg:pw:4294967295:\nnothing:pw:0:x\n"
              "trail:pw:7:\nzed:pw:0:last\n");
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    userList.load();   // its own text reads back as the same list
    ASSERT_TRUE(userList.find("neg", u));
    EXPECT_EQ(u.permissions, -1);
}

TEST_F(UsersFile, AFailedSaveLeavesTheFileAndSaysSo)
{
    spill(file, "admin:pw:1:\n");
    userList.load();
    userList.add("bob", WebUser{"b", 0, ""});
    userList.setPath(dir + "/missing/users.txt");
    LogCapture log;
    EXPECT_FALSE(userList.save());
    EXPECT_TRUE(log.contains("cannot open " + dir + "/missing/users.txt"));
    EXPECT_EQ(slurp(file), "admin:pw:1:\n");
}

// A file that gives nobody (empty, malformed only, a folder in its place)
// locks everyone out: it is said; a missing one is a board without users.
TEST_F(UsersFile, AFileThatGivesNoUserIsLogged)
{
    struct {
        const char* text;  // null: a folder in the file's place
        const char* logged;
    } cases[] = {
        {"", "holds no user: nobody can log in"},
        {"nobody\n", "holds no user: nobody can log in"},
        {nullptr, "cannot read " },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "a folder");
        std::system(("rm -rf " + file).c_str());
        if (c.text)
            spill(file, c.text);
        else
            mkdir(file.c_str(), 0755);
        LogCapture log;
        userList.load();
        EXPECT_TRUE(log.contains(c.logged));
        EXPECT_TRUE(log.contains(file + " holds no user: nobody can log in"));
    }
    std::system(("rm -rf " + file).c_str());
    LogCapture log;
    userList.load();
    EXPECT_FALSE(log.contains("nobody can log in"));
}

TEST(UserTexts, WhatTheFileAndTheCookieCannotHold)
{
    for (std::string name : {"admin", "Иван Петров", "a=b", "o'neil", "x.y@z"})
        EXPECT_EQ(user_name_problem(name), nullptr) << name;
    for (std::string name : std::initializer_list<std::string>{"a:b", "a\nb", "a\rb", std::string("a\0b", 3), "a;b", "a,b", "a\"b", " a", "a ",
                             "a\tb", "a\x7f"})
        EXPECT_NE(user_name_problem(name), nullptr) << name;
    EXPECT_EQ(password_problem("p w;\"x\""), nullptr);
    for (std::string pw : std::initializer_list<std::string>{"a:b", "a\nb", "a\rb", std::string("a\0b", 3)})
        EXPECT_NE(password_problem(pw), nullptr) << pw;
    EXPECT_EQ(comment_problem("a:b;c"), nullptr);
    for (std::string c : {"a\nb", "a\rb"})
        EXPECT_NE(comment_problem(c), nullptr) << c;
}
