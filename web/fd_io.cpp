/*
 * write_fully and read_fully share one loop that repeats the call until every byte has moved.
 */
#include "web/fd_io.h"

#include <cerrno>
#include <unistd.h>

namespace {

template <typename Buffer, typename Op>
bool transfer_fully(int fd, Buffer data, size_t size, Op op)
{
    // Size 0 returns true without a call; a signal retries, and a zero count, such as end of file,
    // fails.
    while (size > 0) {
        ssize_t n = op(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= size_t(n);
    }
    return true;
}

}  // namespace

bool write_fully(int fd, const char* data, size_t size)
{
    return transfer_fully(fd, data, size, [](int f, const char* d, size_t s) { return write(f, d, s); });
}

bool read_fully(int fd, char* out, size_t size)
{
    return transfer_fully(fd, out, size, [](int f, char* d, size_t s) { return read(f, d, s); });
}
