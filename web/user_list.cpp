#include "web/user_list.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <unistd.h>

#include "core/log.h"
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

}  // namespace

bool read_users_file(const std::string& path, WebUserMap& out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        number++;
        if (!parse_user_line(line, out))
            LOG(LOGF_WEB, 3, "invalid line %d", number);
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
    read_users_file(file, users);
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
