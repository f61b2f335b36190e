#include <gtest/gtest.h>

#include <string>

#include "web/login_throttle.h"

namespace {

TEST(LoginThrottle, DelaysGrowFromTheFifthFailureUntilASuccessOrAQuietSpell)
{
    const std::string a = "[::ffff:10.1.1.1]", b = "[::ffff:10.1.1.2]";
    long t = 1000;
    for (unsigned i = 1; i < LOGIN_FREE_FAILURES; i++) {
        login_failed(a, t);
        EXPECT_EQ(login_wait(a, t), 0) << i;
    }
    // each failure once its wait is over: the next wait doubles, up to a minute
    for (long expected : {1, 2, 4, 8, 16, 32, 60, 60}) {
        login_failed(a, t);
        EXPECT_EQ(login_wait(a, t), expected);
        EXPECT_EQ(login_wait(a, t + expected - 1), 1);
        EXPECT_EQ(login_wait(b, t), 0);   // another address is not slowed
        t += expected;
        EXPECT_EQ(login_wait(a, t), 0);
    }
    login_succeeded(a);
    login_failed(a, t);
    EXPECT_EQ(login_wait(a, t), 0);   // a success starts afresh

    for (unsigned i = 0; i < LOGIN_FREE_FAILURES + 3; i++)
        login_failed(b, t);
    EXPECT_EQ(login_wait(b, t), 8);
    EXPECT_EQ(login_wait(b, t - 1), 0);   // a clock set back is no lock-out
    for (unsigned i = 0; i < LOGIN_FREE_FAILURES + 3; i++)
        login_failed(b, t);
    EXPECT_EQ(login_wait(b, t + LOGIN_FORGET_S), 0);
    login_failed(b, t + LOGIN_FORGET_S);
    EXPECT_EQ(login_wait(b, t + LOGIN_FORGET_S), 0);   // forgotten: this is its first failure
    login_succeeded(a);
    login_succeeded(b);
}

TEST(LoginThrottle, ATableFullOfAddressesDropsTheOneThatFailedLongestAgo)
{
    const std::string first = "[2001:db8::1]";
    for (unsigned i = 0; i < LOGIN_FREE_FAILURES; i++)
        login_failed(first, 5000);
    EXPECT_EQ(login_wait(first, 5000), 1);
    for (size_t i = 0; i < LOGIN_ADDRESSES; i++)
        login_failed("[2001:db8:1::" + std::to_string(i) + "]", 5001);
    EXPECT_EQ(login_wait(first, 5001), 0);
    // the others stayed: one more failure than the free ones
    for (unsigned i = 0; i < LOGIN_FREE_FAILURES; i++)
        login_failed("[2001:db8:1::7]", 5001);
    EXPECT_EQ(login_wait("[2001:db8:1::7]", 5001), 2);
    for (size_t i = 0; i < LOGIN_ADDRESSES; i++)
        login_succeeded("[2001:db8:1::" + std::to_string(i) + "]");
}

}  // namespace
