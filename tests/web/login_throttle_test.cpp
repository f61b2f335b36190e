#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "web/host_key.h"
#include "web/login_throttle.h"

namespace {

// The seconds to wait, or 0 once a check ran with the outcome given.
long attempt(const std::string& address, long now, bool right = false, const std::string& login = "admin")
{
    bool passed;
    return login_check(address, login, now, [&] { return right; }, passed);
}

TEST(LoginThrottle, DelaysGrowFromTheFifthFailureUntilASuccessOrAQuietSpell)
{
    login_throttle_clear();
    const std::string a = "[::ffff:10.1.1.1]", b = "[::ffff:10.1.1.2]";
    long t = 1000;
    for (unsigned i = 1; i <= LOGIN_FREE_FAILURES; i++)
        EXPECT_EQ(attempt(a, t), 0) << i;
    // each failure once its wait is over: the next wait doubles, up to a minute
    for (long expected : {1, 2, 4, 8, 16, 32, 60, 60}) {
        EXPECT_EQ(attempt(a, t), expected);
        EXPECT_EQ(attempt(a, t + expected - 1, true), 1);   // not even the right password is checked
        EXPECT_EQ(attempt(b, t), 0);   // another address is not slowed
        t += expected;
        EXPECT_EQ(attempt(a, t), 0);
    }
    t += 60;
    EXPECT_EQ(attempt(a, t, true), 0);   // a success starts afresh
    for (unsigned i = 1; i <= LOGIN_FREE_FAILURES; i++)
        EXPECT_EQ(attempt(a, t), 0) << i;
    EXPECT_EQ(attempt(a, t), 1);

    login_throttle_clear();
    for (unsigned i = 0; i < LOGIN_FREE_FAILURES; i++)
        attempt(b, t);
    EXPECT_EQ(attempt(b, t), 1);
    EXPECT_EQ(attempt(b, t - 1), 0);   // a clock set back is no lock-out
    for (unsigned i = 0; i < LOGIN_FREE_FAILURES; i++)
        attempt(b, t);
    EXPECT_EQ(attempt(b, t + LOGIN_FORGET_S), 0);   // forgotten: this is its first failure
    EXPECT_EQ(attempt(b, t + LOGIN_FORGET_S), 0);
    login_throttle_clear();
}

TEST(LoginThrottle, ASuccessTakesBackTheFailuresOfItsOwnLoginOnly)
{
    login_throttle_clear();
    const std::string a = "[::ffff:10.1.1.3]";
    for (int i = 0; i < 3; i++)
        attempt(a, 1000, false, "admin");
    attempt(a, 1000, false, "bob");
    EXPECT_EQ(attempt(a, 1000, true, "bob"), 0);
    attempt(a, 1000, false, "admin");
    EXPECT_EQ(attempt(a, 1000, false, "admin"), 0);    // bob's failure was taken back: the fifth
    EXPECT_EQ(attempt(a, 1000, true, "bob"), 1);       // admin's stay, for every login
    EXPECT_EQ(attempt(a, 1001, true, "admin"), 0);

    // past the logins kept apart, failures count for the address only
    long t = 3000;
    for (size_t i = 0; i <= LOGIN_NAMES_PER_HOST; i++, t += 100)
        attempt(a, t, false, "user" + std::to_string(i));
    t += 16;
    const std::string last = "user" + std::to_string(LOGIN_NAMES_PER_HOST);
    EXPECT_EQ(attempt(a, t, true, last), 0);
    EXPECT_EQ(attempt(a, t), 0);
    EXPECT_EQ(attempt(a, t), 32);   // ten failures
    login_throttle_clear();
}

TEST(LoginThrottle, ChecksRunningAtOnceFromOneAddressPassTheLimitNoFurther)
{
    login_throttle_clear();
    constexpr int THREADS = 16;
    std::atomic<int> ready{0}, checked{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < THREADS; i++)
        threads.emplace_back([&] {
            ready++;
            while (ready < THREADS)
                std::this_thread::yield();
            bool passed;
            login_check("[2001:db8::5]", "admin", 2000, [&] {
                checked++;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));   // a slow check widens any gap
                return false;
            }, passed);
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(checked, int(LOGIN_FREE_FAILURES));
    login_throttle_clear();
}

TEST(LoginThrottle, AnIpv6HostCountsByItsSlash64AndAnIpv4OneByItsAddress)
{
    login_throttle_clear();
    for (unsigned i = 1; i <= LOGIN_FREE_FAILURES; i++)
        attempt("[2001:db8::" + std::to_string(i) + "]", 1000);
    EXPECT_EQ(attempt("[2001:db8::ffff:1:2:3]", 1000, true), 1);   // every address of the /64 waits
    EXPECT_EQ(attempt("[2001:db8:0:1::1]", 1000, true), 0);        // the next /64 does not
    for (unsigned i = 0; i < LOGIN_FREE_FAILURES; i++)
        attempt("[::ffff:10.0.0.1]", 1000);
    EXPECT_EQ(attempt("10.0.0.1", 1000, true), 1);
    EXPECT_EQ(attempt("[::ffff:10.0.0.2]", 1000, true), 0);
    login_throttle_clear();
}

TEST(LoginThrottle, AHostThatMustWaitIsNeverDroppedToMakeRoom)
{
    login_throttle_clear();
    auto host = [](size_t i) { return "[::ffff:10.2." + std::to_string(i / 256) + "." + std::to_string(i % 256) + "]"; };
    for (unsigned i = 0; i < LOGIN_FREE_FAILURES; i++)
        attempt(host(0), 5000);
    // a full table: of the hosts that need not wait, one goes for each new one
    for (size_t i = 1; i <= LOGIN_HOSTS; i++)
        EXPECT_EQ(attempt(host(i), 5000), 0) << i;
    EXPECT_EQ(attempt(host(0), 5000), 1);
    // every host kept must wait: a new one waits too, until the first wait is over
    for (size_t i = 1; i <= LOGIN_HOSTS; i++)
        while (attempt(host(i), 5000) == 0) {
        }
    EXPECT_EQ(attempt(host(LOGIN_HOSTS + 1), 5000, true), 1);
    EXPECT_EQ(attempt(host(0), 5000), 1);
    EXPECT_EQ(attempt(host(LOGIN_HOSTS + 1), 5001, true), 0);
    login_throttle_clear();
}

TEST(HostKey, IsTheIpv4AddressOrTheIpv6Slash64)
{
    const struct {
        const char* text;
        const char* key;
    } cases[] = {
        {"[::ffff:10.0.0.3]", "10.0.0.3"},
        {"10.0.0.3", "10.0.0.3"},
        {"[2001:db8:1:2:aaaa:bbbb:cccc:dddd]", "2001:db8:1:2::/64"},
        {"[fe80::1]", "fe80::/64"},
        {"[::1]", "::/64"},
        {"[unknown]", "[unknown]"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(host_key_of_text(c.text), c.key) << c.text;
}

}  // namespace
