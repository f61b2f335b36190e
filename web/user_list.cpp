#include "web/user_list.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "core/log.h"
#include "core/stored_file.h"
#include "platform/paths.h"
#include "web/fd_io.h"

UserList userList;

namespace {

// One line into out; false for a malformed one.
bool parse_user_line(const std::string& line, WebUserMap& out)
{
    size_t first = line.find(':');
    if (first == std::string::npos)
        return false;
    size_t second = line.find(':', first + 1);
    if (second == std::string::npos)
        return false;
    const char* number = line.c_str() + second + 1;
    char* end = nullptr;
    errno = 0;
    long long permissions = strtoll(number, &end, 10);
    // Only the number's end is asked for: out-of-range values keep strtoll's
    // clamp, whose low 32 bits are stored like any other.
    if (*end != ':')
        return false;
    WebUser user;
    user.password = line.substr(first + 1, second - first - 1);
    user.permissions = int32_t(uint32_t(uint64_t(permissions)));
    user.comment = std::string(end + 1);
    out[line.substr(0, first)] = user;
    return true;
}

bool has_any(const std::string& text, const char* bytes, size_t count)
{
    return text.find_first_of(std::string(bytes, count)) != std::string::npos;
}

// The file as the board names it, without the root it is mapped under.
std::string shown(const std::string& path)
{
    const std::string& root = platform_root();
    if (!root.empty() && path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/')
        return path.substr(root.size());
    return path;
}

// The whole file into text; false with errno set.
bool read_text(const std::string& path, std::string& text)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st{};
    if (fstat(fd, &st) < 0 || S_ISDIR(st.st_mode)) {
        int err = S_ISDIR(st.st_mode) ? EISDIR : errno;
        close(fd);
        errno = err;
        return false;
    }
    char buf[16384];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            int err = errno;
            close(fd);
            errno = err;
            return n == 0;
        }
        text.append(buf, size_t(n));
    }
}

}  // namespace

bool read_users_file(const std::string& path, WebUserMap& out)
{
    std::string text;
    if (!read_text(path, text)) {
        int err = errno;
        // a missing file is a board without users yet: nothing to say
        if (err != ENOENT)
            LOG(LOGF_WEB, 3, "cannot read %s: %s", shown(path).c_str(), strerror(err));
        errno = err;
        return false;
    }
    std::istringstream in(text);
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        number++;
        if (!parse_user_line(line, out))
            LOG(LOGF_WEB, 3, "%s: invalid line %d", shown(path).c_str(), number);
    }
    return true;
}

void UserList::setPath(const std::string& path)
{
    MutexLock lock(mutex);
    file = path;
}

std::string UserList::path() const
{
    MutexLock lock(mutex);
    return file;
}

void UserList::load()
{
    MutexLock lock(mutex);
    bool read = read_users_file(file, users);
    // An empty file, or a folder in its place, would lock everyone out unseen.
    if (users.empty() && (read || errno != ENOENT))
        LOG(LOGF_WEB, 3, "%s holds no user: nobody can log in", shown(file).c_str());
}

bool UserList::save()
{
    MutexLock lock(mutex);
    std::string text;
    for (const auto& [name, user] : users)
        text += name + ":" + user.password + ":" + std::to_string(uint32_t(user.permissions)) + ":" + user.comment +
                "\n";
    std::string tmp = file + ".tmp";
    // Plain-text passwords: for the owner's eyes only.
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        LOG(LOGF_WEB, 3, "cannot open %s", file.c_str());
        return false;
    }
    bool ok = write_fully(fd, text.data(), text.size()) && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    if (!ok || rename(tmp.c_str(), file.c_str()) != 0) {
        LOG(LOGF_WEB, 3, "cannot write %s: %s", file.c_str(), strerror(errno));
        unlink(tmp.c_str());
        return false;
    }
    // The rename reaches the disk with its folder: a power cut right after
    // the answer must not bring the old file back.
    if (sync_folder_of(file) < 0)
        LOG(LOGF_WEB, 3, "cannot flush the folder of %s: %s", file.c_str(), strerror(errno));
    return true;
}

bool UserList::find(const std::string& name, WebUser& out) const
{
    MutexLock lock(mutex);
    auto it = users.find(name);
    if (it == users.end())
        return false;
    out = it->second;
    return true;
}

void UserList::add(const std::string& name, const WebUser& user)
{
    MutexLock lock(mutex);
    users[name] = user;
}

void UserList::remove(const std::string& name)
{
    MutexLock lock(mutex);
    users.erase(name);
}

void UserList::clear()
{
    MutexLock lock(mutex);
    users.clear();
}

const char* user_name_problem(const std::string& name)
{
    if (has_any(name, ":\r\n\0", 4))
        return "invalid user name";
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7f || c == ';' || c == ',' || c == '"')
            return "invalid user name";
    if (!name.empty() && (name.front() == ' ' || name.front() == '\t' || name.back() == ' ' || name.back() == '\t'))
        return "invalid user name";
    return nullptr;
}

const char* password_problem(const std::string& password)
{
    return has_any(password, ":\r\n\0", 4) ? "invalid password" : nullptr;
}

const char* comment_problem(const std::string& comment)
{
    return has_any(comment, "\r\n", 2) ? "invalid comment" : nullptr;
}
