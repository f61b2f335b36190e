/*
 * Writes configuration files so that a reader sees either the old file or the new one.
 * write_file_atomically stages the data in a ".tmp" sibling, fsyncs it and renames it over the
 * target. rename_if_differ promotes an existing staging file only when its bytes differ from the
 * file it would replace. The helpers in the anonymous namespace loop over partial reads and writes
 * and compare contents, and Fd closes descriptors on every return path of rename_if_differ.
 * Failures are logged, and a staging file that is not renamed is unlinked on those paths.
 */
#include "mgmt/config_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/log.h"
#include "platform/paths.h"

const char* const DEFAULT_CONFIG_TEXT =
    "{    \"channels\":{        \"254\":{            \"pcmCode\":0,            \"type\":\"FS01\","
    "            \"uri\":\"11@127.0.0.1\",            \"dial-regexp\":\"^1.\"        },"
    "        \"255\":{            \"pcmCode\":0,            \"type\":\"FS01\","
    "            \"uri\":\"12@127.0.0.1\",            \"dial-regexp\":\"^1.\"        }    },"
    "    \"dns\":\"192.168.0.1\",    \"dvo\":{},    \"gateway\":\"192.168.0.1\","
    "    \"globalconf\":{        \"confFactory\":\"\",        \"dhcp\":\"no\","
    "        \"dvoKeys\":\"0123 \",        \"flags\":0,        \"noServ\":\"noservice\","
    "        \"tz\":\"YEKT-5\"    },    \"ipaddr\":\"192.168.0.254\","
    "    \"ipaddr2\":\"192.168.1.254\",    \"master\":0,    \"netmask\":\"255.255.255.0\","
    "    \"netmask2\":\"255.255.255.0\",    \"tdm0mode\":0,    \"tdmSelect\":[        0,"
    "        0,        0,        0,        0,        0,        0,        0    ],"
    "    \"userlist\":[]}";

namespace {

// Files larger than this are not compared byte by byte but are taken as different, which bounds
// the memory of the two read_whole buffers.
constexpr off_t COMPARE_LIMIT = 100000;

// Owns one descriptor and closes it on destruction. A negative value from a failed open is held
// but never closed, and copying is disabled so two owners cannot close the same descriptor.
class Fd {
public:
    explicit Fd(int fd) : fd(fd) {}
    ~Fd()
    {
        if (fd >= 0)
            close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int fd;
};

// Loops because write may take only part of the buffer. EINTR retries the call, while an error or
// a zero-length write returns false for the caller to report.
bool write_all(int fd, const std::string& data)
{
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

// The whole file into out; false after logging.
bool read_whole(int fd, const std::string& name, off_t size, std::string& out)
{
    // size comes from fstat on the same descriptor, so a file that shrinks meanwhile ends in the
    // partial-read branch instead of leaving zero bytes at the end of out.
    out.resize(size_t(size));
    size_t done = 0;
    while (done < out.size()) {
        ssize_t n = read(fd, out.data() + done, out.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            LOG(LOGF_SYSTEM, 6, "rename_if_differ(): cannot read %s: %s", name.c_str(), strerror(errno));
            return false;
        }
        if (n == 0) {
            LOG(LOGF_SYSTEM, 6, "rename_if_differ(): %s: partial read", name.c_str());
            return false;
        }
        done += size_t(n);
    }
    return true;
}

// A file that exists and holds something, or that cannot be examined.
bool holds_something(const std::string& name)
{
    // A stat failure other than absence answers true, so rename_if_differ reports a change it
    // cannot rule out.
    struct stat st{};
    if (stat(name.c_str(), &st) == 0)
        return st.st_size > 0;
    if (errno == ENOENT)
        return false;
    LOG(LOGF_SYSTEM, 6, "rename_if_differ(): cannot stat %s: %s", name.c_str(), strerror(errno));
    return true;
}

// On a failed rename the staging file is removed and false returned, because old still holds its
// previous contents.
bool replace(const std::string& fresh, const std::string& old)
{
    if (rename(fresh.c_str(), old.c_str()) == 0)
        return true;
    LOG(LOGF_SYSTEM, 6, "rename_if_differ(): cannot rename: %s", strerror(errno));
    unlink(fresh.c_str());
    return false;
}

// The return value says whether a comparison could be made, and *same carries its result.
// Different sizes, or sizes above COMPARE_LIMIT, settle it without reading: two identical
// 200000-byte files count as different. Both files are read from offset 0 because they were only
// just opened.
bool same_contents(int freshFd, const std::string& fresh, int oldFd, const std::string& old, bool* same)
{
    struct stat a{}, b{};
    if (fstat(freshFd, &a) < 0) {
        LOG(LOGF_SYSTEM, 6, "rename_if_differ(): cannot stat %s: %s", fresh.c_str(), strerror(errno));
        return false;
    }
    if (fstat(oldFd, &b) < 0) {
        LOG(LOGF_SYSTEM, 6, "rename_if_differ(): cannot stat %s: %s", old.c_str(), strerror(errno));
        return false;
    }
    if (a.st_size != b.st_size || a.st_size > COMPARE_LIMIT) {
        *same = false;
        return true;
    }
    std::string x, y;
    if (!read_whole(freshFd, fresh, a.st_size, x) || !read_whole(oldFd, old, b.st_size, y))
        return false;
    *same = x == y;
    return true;
}

}  // namespace

int write_file_atomically(const std::string& path, const std::string& data, mode_t mode, int rename_level,
                          const std::function<bool()>& before_rename)
{
    // The staging file lives in the same directory as path, so the rename replaces path in one
    // step.
    std::string tmp = path + ".tmp";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) {
        LOG(LOGF_SYSTEM, 3, "cannot open %s: %s", tmp.c_str(), strerror(errno));
        return -1;
    }
    // the mode asked for, whatever an earlier .tmp or the umask left
    bool ok = fchmod(fd, mode) == 0 && write_all(fd, data) && fsync(fd) == 0;
    // errno is saved before close can overwrite it. A close failure replaces it only when the
    // earlier steps succeeded, so the first cause is the one logged.
    int err = errno;
    if (close(fd) < 0 && ok) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        LOG(LOGF_SYSTEM, 3, "cannot write %s: %s", tmp.c_str(), strerror(err));
        unlink(tmp.c_str());
        return -1;
    }
    // before_rename runs once the data is on disk and closed, while path still holds the old
    // contents; a refusal discards the staged file.
    if (before_rename && !before_rename()) {
        unlink(tmp.c_str());
        return -1;
    }
    if (rename(tmp.c_str(), path.c_str()) < 0) {
        // rename_level lets callers choose the log level of this failure alone, and only of this
        // failure.
        LOG(LOGF_SYSTEM, rename_level, "cannot rename %s to %s: %s", tmp.c_str(), path.c_str(), strerror(errno));
        unlink(tmp.c_str());
        return -1;
    }
    return 0;
}

// A missing fresh file, or an empty one (removed here), gives nothing to promote, so the result is
// whether old holds anything. If old is absent, fresh is renamed in. Otherwise equal contents
// remove fresh and return false, and anything else renames fresh over old. Example: a 10-byte
// fresh file with no old file is renamed and returns true.
bool rename_if_differ(const std::string& fresh, const std::string& old)
{
    Fd freshFd(open(fresh.c_str(), O_RDONLY | O_CLOEXEC));
    if (freshFd.fd < 0)
        return holds_something(old);
    struct stat st{};
    // If fstat fails here, the empty-file test is skipped and the comparison below deals with the
    // file.
    if (fstat(freshFd.fd, &st) == 0 && st.st_size == 0) {
        unlink(fresh.c_str());
        return holds_something(old);
    }
    Fd oldFd(open(old.c_str(), O_RDONLY | O_CLOEXEC));
    if (oldFd.fd < 0) {
        if (errno != ENOENT)
            LOG(LOGF_SYSTEM, 6, "rename_if_differ(): cannot stat %s: %s", old.c_str(), strerror(errno));
        return replace(fresh, old);
    }
    bool same = false;
    // A comparison that could not be made falls through to replace: bytes that cannot be proven
    // equal count as changed.
    if (same_contents(freshFd.fd, fresh, oldFd.fd, old, &same) && same) {
        unlink(fresh.c_str());
        return false;
    }
    return replace(fresh, old);
}

void write_resolver_file(const std::string& dns)
{
    // Uses the default rename log level and no before_rename hook; a failure is logged inside and
    // otherwise ignored.
    write_file_atomically(platform_path("/tmp/resolv.conf.auto"), "nameserver " + dns + "\n", 0644);
}
