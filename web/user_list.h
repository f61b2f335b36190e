// The web management's user accounts, kept in memory and mirrored in the
// users file, one line a user: name ":" password ":" permissions ":" comment.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "core/mutex.h"

struct WebUser {
    std::string password;   // plain text
    int32_t permissions = 0;
    std::string comment;
};

using WebUserMap = std::map<std::string, WebUser>;

class UserList {
public:
    void setPath(const std::string& path);   // the file, mapped under the root already
    std::string path() const;
    // Merges the file into the list (users it does not name stay). A
    // missing file changes nothing; malformed lines are logged and skipped,
    // and so is a list left empty by a file that is there.
    void load();
    // Writes the whole list through "<file>.tmp" and a rename. False after
    // logging when it could not: the file then keeps its old content.
    bool save();
    bool find(const std::string& name, WebUser& out) const;
    void add(const std::string& name, const WebUser& user);   // inserts or replaces
    void remove(const std::string& name);
    void clear();   // tests

private:
    mutable Mutex mutex;   // guards users and file
    WebUserMap users;
    std::string file;
};

// The process's one list; its file is set when the web server starts.
extern UserList userList;
constexpr const char* USERS_FILE = "/usr/share/linegw/users.txt";

// Reads a users file into out (merging); false, with errno set, when it
// cannot be read (logged unless there is none).
bool read_users_file(const std::string& path, WebUserMap& out);

// Why a text cannot be stored as a user's name, password or comment; null
// when it can. A ":" would split the line, CR or LF start a new one, and a
// name goes into the "login" cookie, where control characters, ";", ",",
// '"' and blanks at either end do not survive.
const char* user_name_problem(const std::string& name);
const char* password_problem(const std::string& password);
const char* comment_problem(const std::string& comment);
