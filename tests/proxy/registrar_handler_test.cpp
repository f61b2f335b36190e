// The user-status table and the ".1.N.0" publications of registrations.
#include <gtest/gtest.h>

#include <algorithm>

#include "board/var_store.h"
#include "core/scheduler.h"
#include "proxy/my_registrar_handler.h"
#include "sip/core/message.h"

namespace {

time_t clock_sec = 1000;

int fake_clock(struct timespec* ts)
{
    ts->tv_sec = clock_sec;
    ts->tv_nsec = 0;
    return 0;
}

class RegistrarHandlerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        clock_sec = 1000;
        sched_set_clock(fake_clock);
        standaloneMode = false;
        {
            MutexLock g(varStore.mutex);
            varStore.values.clear();
        }
        MutexLock g(userStatusMutex);
        UserStatusTable.clear();
    }
    void TearDown() override
    {
        sched_set_clock(nullptr);
        MutexLock g(varStore.mutex);
        varStore.values.clear();
    }

    static sipcore::Message reg(const std::string& user, const std::string& headers)
    {
        return sipcore::Message::parse("REGISTER sip:gw.test SIP/2.0\r\nVia: SIP/2.0/UDP 10.0.0.9;branch=z9hG4bKa\r\n"
                                       "From: <sip:" + user + "@gw.test>;tag=1\r\nTo: <sip:" + user +
                                       "@gw.test>\r\nCall-ID: r1\r\nCSeq: 1 REGISTER\r\n" + headers +
                                       "Content-Length: 0\r\n\r\n");
    }
    bool add(const std::string& user, const std::string& headers)
    {
        sipcore::Message m = reg(user, headers);
        EXPECT_TRUE(m);
        return handler.onAdd(m, "sip:" + user + "@gw.test");
    }
    static std::map<std::string, std::map<std::string, int32_t>> table()
    {
        MutexLock g(userStatusMutex);
        std::map<std::string, std::map<std::string, int32_t>> out;
        for (const user_status_t* contacts : UserStatusTable.sorted()) {
            std::string name(contacts->name());
            auto& mine = out[name];
            for (const auto& [contact, expiry] : *contacts)
                EXPECT_TRUE(mine.emplace(contact, expiry).second) << "twice: " << contact;
            // kept in the order of their texts, as the web interface lists them
            EXPECT_TRUE(std::is_sorted(contacts->begin(), contacts->end())) << name;
        }
        return out;
    }
    static std::map<std::string, std::string> published()
    {
        std::map<std::string, std::string> out;
        MutexLock g(varStore.mutex);
        for (const auto& [id, v] : varStore.values)
            out[id] = v.text;
        return out;
    }
    // N of ".1.N.0"
    static int number(const std::string& id) { return std::stoi(id.substr(3)); }
    static std::vector<std::string> texts()
    {
        std::vector<std::string> out;
        for (const auto& [id, text] : published())
            out.push_back(text);
        return out;
    }

    MyRegistrarHandler handler;
};

TEST_F(RegistrarHandlerTest, EveryContactIsStoredAndPublishedWithItsExpiry)
{
    ASSERT_TRUE(add("201", "Contact: <sip:201@192.168.1.50:5060>, <sip:201@192.168.1.51>;expires=30\r\n"
                           "Expires: 120\r\nUser-Agent: Foo-Phone 1.0\r\n"));
    std::map<std::string, int32_t> want = {{"sip:201@192.168.1.50:5060 / Foo-Phone 1.0", 1120},
                                           {"sip:201@192.168.1.51 / Foo-Phone 1.0", 1030}};
    EXPECT_EQ(table(), (std::map<std::string, std::map<std::string, int32_t>>{{"201", want}}));
    // the counter is process-wide: the names are consecutive from where it stood
    std::map<std::string, std::string> by_text;
    for (const auto& [id, text] : published())
        by_text[text] = id;
    std::string a = R"({"cont":"sip:201@192.168.1.50:5060 / Foo-Phone 1.0","exp":120,"name":"201"})";
    std::string b = R"({"cont":"sip:201@192.168.1.51 / Foo-Phone 1.0","exp":30,"name":"201"})";
    ASSERT_EQ(by_text.size(), 2u);
    ASSERT_TRUE(by_text.count(a) && by_text.count(b));
    EXPECT_EQ(number(by_text[b]), number(by_text[a]) % 255 + 1);

    // no Expires and no parameter: an hour; no User-Agent: empty agent
    {
        MutexLock g(varStore.mutex);
        varStore.values.clear();
    }
    ASSERT_TRUE(add("202", "Contact: <sip:202@10.0.0.2>\r\n"));
    EXPECT_EQ(table()["202"], (std::map<std::string, int32_t>{{"sip:202@10.0.0.2 / ", 4600}}));
    EXPECT_EQ(texts(), std::vector<std::string>{R"({"cont":"sip:202@10.0.0.2 / ","exp":3600,"name":"202"})"});
}

TEST_F(RegistrarHandlerTest, SameContactAndAgentIsOverwrittenAnotherAgentAddsOne)
{
    add("201", "Contact: <sip:201@10.0.0.1>\r\nExpires: 60\r\nUser-Agent: A\r\n");
    clock_sec += 10;
    add("201", "Contact: <sip:201@10.0.0.1>\r\nExpires: 60\r\nUser-Agent: A\r\n");
    add("201", "Contact: <sip:201@10.0.0.1>\r\nExpires: 60\r\nUser-Agent: B\r\n");
    EXPECT_EQ(table()["201"], (std::map<std::string, int32_t>{{"sip:201@10.0.0.1 / A", 1070},
                                                               {"sip:201@10.0.0.1 / B", 1070}}));
    // a text longer than a one-byte length, before and between the others, refreshed in place
    std::string agent(300, 'L');
    add("201", "Contact: <sip:201@10.0.0.1>\r\nExpires: 60\r\nUser-Agent: " + agent + "\r\n");
    add("201", "Contact: <sip:201@10.0.0.0>\r\nExpires: 60\r\nUser-Agent: A\r\n");
    clock_sec += 5;
    add("201", "Contact: <sip:201@10.0.0.1>\r\nExpires: 60\r\nUser-Agent: " + agent + "\r\n");
    EXPECT_EQ(table()["201"], (std::map<std::string, int32_t>{{"sip:201@10.0.0.0 / A", 1070},
                                                               {"sip:201@10.0.0.1 / A", 1070},
                                                               {"sip:201@10.0.0.1 / B", 1070},
                                                               {"sip:201@10.0.0.1 / " + agent, 1075}}));
}

TEST_F(RegistrarHandlerTest, ExpiredAndRemovedContactsLeaveWithALaterRegister)
{
    add("201", "Contact: <sip:201@10.0.0.1>\r\nExpires: 60\r\n");
    add("202", "Contact: <sip:202@10.0.0.2>\r\nExpires: 600\r\n");
    add("202", "Contact: <sip:202@10.0.0.2>;expires=0\r\n");   // de-registration: expiry now
    EXPECT_EQ(table().size(), 2u);
    clock_sec += 1;   // 202's removal is now in the past
    add("203", "Contact: <sip:203@10.0.0.3>\r\n");
    EXPECT_EQ(table().count("202"), 0u);
    EXPECT_EQ(table().count("201"), 1u);
    clock_sec += 60;   // 201 expired
    add("203", "Contact: <sip:203@10.0.0.3>\r\n");
    auto t = table();
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t.begin()->first, "203");
}

// A REGISTER prunes only what is due: a contact refreshed since stays past
// its old expiry, and a burst of expiries leaves over a few REGISTERs.
TEST_F(RegistrarHandlerTest, PruningFollowsTheLatestExpiryOfEachContact)
{
    add("201", "Contact: <sip:201@10.0.0.1>\r\nExpires: 60\r\n");
    // two contacts of one user due together, one refreshed: the other still goes
    add("202", "Contact: <sip:202@10.0.0.2>, <sip:202@10.0.0.12>\r\nExpires: 60\r\n");
    clock_sec += 30;
    add("201", "Contact: <sip:201@10.0.0.1>\r\nExpires: 60\r\n");  // now until 1090
    add("202", "Contact: <sip:202@10.0.0.2>\r\nExpires: 60\r\n");
    for (int i = 0; i < 300; ++i)
        add("3" + std::to_string(i), "Contact: <sip:x@10.0.0.3>\r\nExpires: 10\r\n");
    clock_sec = 1070;
    for (int i = 0; i < 10; ++i)
        add("400", "Contact: <sip:400@10.0.0.4>\r\n");
    auto t = table();
    EXPECT_EQ(t.size(), 3u);
    EXPECT_EQ(t["201"], (std::map<std::string, int32_t>{{"sip:201@10.0.0.1 / ", 1090}}));
    EXPECT_EQ(t["202"], (std::map<std::string, int32_t>{{"sip:202@10.0.0.2 / ", 1090}}));
    EXPECT_EQ(t.count("400"), 1u);
}

// The contacts of one user leave one by one as they expire or are removed;
// the user goes with the last, and what the queue held for it goes too
// (ASan: nothing left behind points at a user that is gone, also after the
// table is cleared from outside).
TEST_F(RegistrarHandlerTest, ContactsOfOneUserGoOneByOneAndTheUserWithTheLast)
{
    add("201", "Contact: <sip:201@10.0.0.1>;expires=10, <sip:201@10.0.0.2>;expires=20, "
               "<sip:201@10.0.0.3>;expires=40\r\n");
    add("201", "Contact: <sip:201@10.0.0.3>;expires=0\r\n");  // removed: expiry now
    add("204", "Contact: <sip:204@10.0.0.1>;expires=5, <sip:204@10.0.0.2>;expires=8\r\n");
    clock_sec += 15;  // one pass: two of 201's three go, and both of 204's with 204
    add("202", "Contact: <sip:202@10.0.0.9>\r\n");
    EXPECT_EQ(table()["201"], (std::map<std::string, int32_t>{{"sip:201@10.0.0.2 / ", 1020}}));
    EXPECT_EQ(table().count("204"), 0u);
    clock_sec += 10;
    add("202", "Contact: <sip:202@10.0.0.9>\r\n");
    EXPECT_EQ(table().count("201"), 0u);
    clock_sec += 100;
    add("202", "Contact: <sip:202@10.0.0.9>\r\n");
    add("201", "Contact: <sip:201@10.0.0.1>;expires=5\r\n");
    EXPECT_EQ(table()["201"], (std::map<std::string, int32_t>{{"sip:201@10.0.0.1 / ", 1130}}));
    {
        MutexLock g(userStatusMutex);
        UserStatusTable.clear();
    }
    clock_sec += 10;
    add("203", "Contact: <sip:203@10.0.0.9>\r\n");
    EXPECT_EQ(table().size(), 1u);
}

TEST_F(RegistrarHandlerTest, QueriesAndRemoveAllWithoutContactsChangeNothing)
{
    EXPECT_TRUE(add("201", ""));
    EXPECT_TRUE(add("201", "Contact: *\r\nExpires: 0\r\n"));
    EXPECT_TRUE(handler.onQuery(reg("201", ""), "sip:201@gw.test"));
    EXPECT_TRUE(table().empty());
    EXPECT_TRUE(published().empty());
}

TEST_F(RegistrarHandlerTest, PublicationNamesCycleThrough255)
{
    // the counter is process-wide: find where it stands, then run past 255
    add("201", "Contact: <sip:201@10.0.0.1>\r\n");
    int first = number(published().begin()->first);
    int to_wrap = 255 - first;
    for (int i = 0; i < to_wrap; ++i)
        add("201", "Contact: <sip:201@10.0.0.1>\r\n");
    EXPECT_EQ(published().count(".1.255.0"), 1u);
    {
        MutexLock g(varStore.mutex);
        varStore.values.clear();
    }
    add("201", "Contact: <sip:201@10.0.0.1>\r\n");
    EXPECT_EQ(published().begin()->first, ".1.1.0");
}

TEST_F(RegistrarHandlerTest, StandaloneBoardStillFillsTheTable)
{
    standaloneMode = true;
    add("201", "Contact: <sip:201@10.0.0.1>\r\n");
    standaloneMode = false;
    EXPECT_TRUE(published().empty());
    EXPECT_EQ(table().count("201"), 1u);
}

}  // namespace
