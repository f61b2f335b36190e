// A socket each thread keeps for the read-only kernel queries that run many
// times a second with calls up (interfaces, routes, neighbours): opened by the
// thread's first query, closed when the thread ends.
#pragma once

// The thread's socket of this kind, opened with open() (which returns the
// descriptor or -1 with errno) when the thread has none yet.
struct ThreadSocket {
    int fd = -1;
    unsigned generation = 0;
    ~ThreadSocket();
    int get(int (*open)());
};

// A socket answers for the network namespace it was opened in: a thread that
// moves to another one (tests do) calls this, and every thread's next query
// opens a fresh socket.
void thread_sockets_renew();
