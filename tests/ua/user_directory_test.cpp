// The user-directory feed against the recording stand-in of the proxy's
// user store: chunks, commits as a diff in name order, malformed elements,
// "end" without "clear", and the domain following the gateway's address.
#include <gtest/gtest.h>

#include "sip/agent/agent.h"
#include "support/log_capture.h"
#include "ua/user_directory.h"

namespace {

// Parses JSON text; a parse failure fails the test and names the text, but the value is still
// returned so the test runs on.
JsonValue parse(const char* text)
{
    JsonValue v;
    MemDataSource s(text);
    EXPECT_TRUE(v.parse(s)) << text;
    return v;
}

// Each test starts and ends with an empty directory and recorded store, and pins the local address
// that is recorded as the domain of every change.
class UserDirectoryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ua_user_directory_reset();
        sipagent::Agent::setLocalIpOverride("192.0.2.7");
    }
    void TearDown() override
    {
        sipagent::Agent::setLocalIpOverride("");
        ua_user_directory_reset();
    }
    using Lines = std::vector<std::string>;
};

TEST_F(UserDirectoryTest, CommitsTheDifferenceInNameOrder)
{
    // This first chunk opens the list with clear but does not end it, so nothing is committed
    // until the end flag of the next call; that commit then adds a, b and c in name order, with
    // absent ig and gb recorded as an empty field and 0.
    ua_update_user_directory(parse(R"([{"n":"b","p":"pb"},{"n":"a","p":"pa","ig":"b","gb":3}])"), true, false);
    EXPECT_TRUE(ua_user_store_recorded().empty());
    ua_update_user_directory(parse(R"([{"n":"c","p":"pc"}])"), false, true);
    EXPECT_EQ(ua_user_store_recorded(), (Lines{"add a 192.0.2.7 pa b 3", "add b 192.0.2.7 pb  0",
                                               "add c 192.0.2.7 pc  0"}));
}

TEST_F(UserDirectoryTest, SecondListErasesUpdatesAndAddsUnderTheCurrentAddress)
{
    ua_update_user_directory(parse(R"([{"n":"a","p":"pa"},{"n":"b","p":"pb"},{"n":"c","p":"pc"}])"), true, true);
    sipagent::Agent::setLocalIpOverride("192.0.2.8");
    ua_update_user_directory(parse(R"([{"n":"d","p":"pd"},{"n":"b","p":"new","gb":5}])"), true, true);
    Lines all = ua_user_store_recorded();
    // The first three records are the adds of the first commit.
    Lines second(all.begin() + 3, all.end());
    EXPECT_EQ(second, (Lines{"erase a 192.0.2.8", "update b 192.0.2.8 new  5", "erase c 192.0.2.8",
                             "add d 192.0.2.8 pd  0"}));
}

// The committed names are kept packed: a long one (two length bytes) and
// the ones after it must come back whole on the next commit.
TEST_F(UserDirectoryTest, LongNamesSurviveTheCommittedList)
{
    std::string longer(200, 'x');
    JsonValue first = parse(R"([{"n":"y","p":"py"},{"n":"w","p":"pw"}])");
    JsonValue user;
    user["n"].setString(longer);
    user["p"].setString("pl");
    first.items.push_back(user);
    ua_update_user_directory(first, true, true);
    // The second commit erases w and the long name, which only works if they were read back whole
    // from the committed list.
    ua_update_user_directory(parse(R"([{"n":"y","p":"py2"},{"n":"a","p":"pa"}])"), true, true);
    // Only a is listed now, so a becomes an update and y, committed by the previous call, is
    // erased.
    ua_update_user_directory(parse(R"([{"n":"a","p":"pa"}])"), true, true);
    Lines all = ua_user_store_recorded();
    EXPECT_EQ(Lines(all.begin() + 3, all.end()),
              (Lines{"erase w 192.0.2.7", "erase " + longer + " 192.0.2.7", "update y 192.0.2.7 py2  0",
                     "add a 192.0.2.7 pa  0", "update a 192.0.2.7 pa  0", "erase y 192.0.2.7"}));
}

TEST_F(UserDirectoryTest, MalformedElementsAreSkippedAndLaterDuplicatesWin)
{
    // a's numeric password, the bare string and b without a password are skipped; c is kept with
    // its wrongly typed gb and ig recorded as absent; d's second entry replaces the first,
    // dropping its ig.
    ua_update_user_directory(parse(R"([{"n":"a","p":1},"x",{"n":"b"},{"n":"c","p":"pc","gb":"7","ig":5},
                                        {"n":"d","p":"old","ig":"g"},{"n":"d","p":"new"}])"),
                             true, true);
    EXPECT_EQ(ua_user_store_recorded(), (Lines{"add c 192.0.2.7 pc  0", "add d 192.0.2.7 new  0"}));
}

TEST_F(UserDirectoryTest, EndWithoutClearCommitsNothing)
{
    LogCapture log;
    ua_update_user_directory(parse(R"([{"n":"a","p":"pa"}])"), false, true);
    EXPECT_TRUE(ua_user_store_recorded().empty());
    EXPECT_TRUE(log.contains("userlist: got 'end' without 'clear'"));
    // a commit closes the list: a further "end" is refused the same way
    ua_update_user_directory(parse(R"([{"n":"a","p":"pa"}])"), true, true);
    // After the commit on the previous line this end has no clear before it, so the only record is
    // that commit's add.
    ua_update_user_directory(parse("[]"), false, true);
    EXPECT_EQ(ua_user_store_recorded(), Lines{"add a 192.0.2.7 pa  0"});
}

TEST_F(UserDirectoryTest, PluggedStoreReceivesTheChanges)
{
    Lines seen;
    ua_user_store_t store;
    store.add_user = [&](const std::string& n, const std::string& d, const std::string&, const std::string&, int) {
        seen.push_back("add " + n + "@" + d);
    };
    store.update_user = [&](const std::string& n, const std::string&, const std::string&, const std::string&,
                            int) { seen.push_back("update " + n); };
    store.erase_user = [&](const std::string& n, const std::string&) { seen.push_back("erase " + n); };
    ua_set_user_store(store);
    ua_update_user_directory(parse(R"([{"n":"a","p":"pa"}])"), true, true);
    // The lambdas capture this test's local seen, so the store is replaced before the test
    // returns.
    ua_set_user_store({});
    EXPECT_EQ(seen, Lines{"add a@192.0.2.7"});
    EXPECT_TRUE(ua_user_store_recorded().empty());
}

}  // namespace
