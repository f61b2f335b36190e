/*
 * Keeps an unreadable stored file aside under a spare .unreadable name before it is overwritten,
 * and flushes a folder's entries after a rename. A hard link is tried first; copy_new runs only
 * when link fails for a reason other than a taken name. After either succeeds, sync_folder_of runs
 * so that the new name itself reaches the disk. Failures come back as false or -1, with errno kept
 * across the cleanup calls.
 */
#include "core/stored_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/log.h"

namespace {

constexpr int MOST_KEPT = 10;

// A copy of from at to, made only when to did not exist, flushed to disk.
// false with errno set.
bool copy_new(const std::string& from, const std::string& to)
{
    int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return false;
    struct stat st{};
    // A failed fstat keeps its errno. Anything but a regular file, a FIFO or a device included, is
    // refused with EISDIR.
    int err = fstat(in, &st) < 0 ? errno : S_ISREG(st.st_mode) ? 0 : EISDIR;
    if (err) {
        close(in);
        errno = err;
        return false;
    }
    // O_EXCL makes a taken name fail with EEXIST, which the caller treats as a cue to try the next
    // suffix.
    int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out < 0) {
        err = errno;
        close(in);
        errno = err;
        return false;
    }
    bool ok = true;
    char buf[16384];
    for (;;) {
        ssize_t n = read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        for (ssize_t done = 0; ok && done < n;) {
            ssize_t w = write(out, buf + done, size_t(n - done));
            if (w < 0 && errno == EINTR)
                continue;
            ok = w > 0;
            done += w > 0 ? w : 0;
        }
        if (!ok)
            break;
    }
    ok = ok && fsync(out) == 0;
    // Saved before close, so that a close error cannot replace the errno of the first failure.
    err = errno;
    ok = close(out) == 0 && ok;
    close(in);
    if (!ok) {
        ::unlink(to.c_str());  // scheduler.cpp has an unlink of its own
        errno = err;
    }
    return ok;
}

}  // namespace

bool keep_unreadable_file(const std::string& path, const char* shown, std::string* suffix)
{
    suffix->clear();
    struct stat st{};
    if (lstat(path.c_str(), &st) < 0 && errno == ENOENT)
        return true;
    int err = 0;
    // Name 0 is the plain .unreadable, then .unreadable.1 up to .unreadable.9. Any error other
    // than EEXIST ends the search at once.
    for (int n = 0; n < MOST_KEPT; n++) {
        std::string name = n ? ".unreadable." + std::to_string(n) : std::string(".unreadable");
        std::string aside = path + name;
        // the same file under a second name: nothing to copy, room or not
        if (link(path.c_str(), aside.c_str()) == 0 || (errno != EEXIST && copy_new(path, aside))) {
            sync_folder_of(path);
            *suffix = name;
            return true;
        }
        err = errno;
        if (err != EEXIST)
            break;
    }
    LOG(LOGF_SYSTEM, 3, "cannot keep %s aside: %s", shown,
        err == EEXIST ? "every .unreadable name is taken" : strerror(err));
    return false;
}

int sync_folder_of(const std::string& path)
{
    size_t slash = path.rfind('/');
    // "a/b" gives "a", "/b" gives "/", and a bare "b" gives the current folder.
    std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    int rc = fsync(fd);
    int err = errno;
    close(fd);
    errno = err;
    return rc;
}
