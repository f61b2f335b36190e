#include <gtest/gtest.h>

#include <sys/socket.h>

#include "core/thread_socket.h"

namespace {
int opened = 0;
int open_udp()
{
    ++opened;
    return socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
}
}  // namespace

// A thread keeps its socket until a move to another network namespace is
// announced; then the next query opens one there.
TEST(ThreadSocket, KeptUntilRenewed)
{
    ThreadSocket held;
    int first = held.get(open_udp);
    ASSERT_GE(first, 0);
    EXPECT_EQ(held.get(open_udp), first);
    EXPECT_EQ(opened, 1);
    thread_sockets_renew();
    EXPECT_GE(held.get(open_udp), 0);
    EXPECT_EQ(opened, 2);
    EXPECT_GE(held.get(open_udp), 0);
    EXPECT_EQ(opened, 2);
}
