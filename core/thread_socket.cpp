/*
 * Each ThreadSocket remembers the counter value it opened under, and get reopens once
 * thread_sockets_renew has bumped that shared counter.
 */
#include "core/thread_socket.h"

#include <atomic>
#include <unistd.h>

namespace {
std::atomic<unsigned> current{0};
}

ThreadSocket::~ThreadSocket()
{
    if (fd >= 0)
        close(fd);
}

int ThreadSocket::get(int (*open)())
{
    unsigned now = current.load(std::memory_order_acquire);
    if (fd >= 0 && generation == now)
        return fd;
    if (fd >= 0)
        close(fd);
    fd = open();
    generation = now;
    return fd;
}

void thread_sockets_renew() { current.fetch_add(1, std::memory_order_acq_rel); }
