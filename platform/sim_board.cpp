/*
 * Decides whether the simulated board is selected and whether it may start. Selection looks only
 * for the simulator's variable prefixes in the environment. The refusal check then requires a
 * LINEGW_ROOT that resolves to a directory other than /, compared by device and inode, and a
 * network namespace that differs from init's or was made by "ip netns add".
 */
#include "platform/sim_board.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/paths.h"

// environ is scanned directly, so any LINEGW_SIM_ variable selects the board without the code
// listing their names.
extern char** environ;

namespace {

bool same_file(const struct stat& a, const struct stat& b)
{
    // Device and inode together identify a file, however its path is spelt.
    return a.st_ino == b.st_ino && a.st_dev == b.st_dev;
}

// Not the machine's own namespace: not init's, or one that "ip netns add" made
// (where init's cannot be read, as in some sandboxes).
bool own_network_namespace()
{
    struct stat self, other;
    if (stat("/proc/self/ns/net", &self) != 0)
        return false;
    // A namespace that differs from init's counts as the process's own. When the namespaces match,
    // or init's cannot be read, the named namespaces under /run/netns are searched instead.
    if (stat("/proc/1/ns/net", &other) == 0 && !same_file(self, other))
        return true;
    DIR* dir = opendir("/run/netns");
    if (!dir)
        return false;
    bool found = false;
    while (dirent* e = readdir(dir)) {
        std::string path = std::string("/run/netns/") + e->d_name;
        // Skips "." and "..", which would name the directory itself and its parent.
        if (e->d_name[0] != '.' && stat(path.c_str(), &other) == 0 && same_file(self, other)) {
            found = true;
            break;
        }
    }
    closedir(dir);
    return found;
}

}  // namespace

bool sim_board_selected()
{
    for (char** e = environ; e && *e; ++e)
        if (strncmp(*e, "LINEGW_ROOT=", 12) == 0 || strncmp(*e, "LINEGW_SIM_", 11) == 0)
            return true;
    return false;
}

std::string sim_board_refusal()
{
    if (!sim_board_selected())
        return {};
    const char* given = getenv("LINEGW_ROOT");
    const char* not_slash = "the simulated board needs a scratch root other than / in LINEGW_ROOT";
    if (!given || !*given)
        return not_slash;
    // The same directory as /, however it is spelt or reached, is the machine's own.
    const std::string& root = platform_root();
    struct stat dir, top;
    // An empty root means it resolved to "/", and "/" is what gets checked.
    if (stat(root.empty() ? "/" : root.c_str(), &dir) != 0)
        return std::string("cannot use the scratch root ") + given + ": " + strerror(errno);
    if (!S_ISDIR(dir.st_mode))
        return std::string("the scratch root ") + given + " is not a directory";
    // Compared by identity, so a root that is the same directory as / under another path is
    // refused.
    if (root.empty() || (stat("/", &top) == 0 && same_file(dir, top)))
        return not_slash;
    if (!own_network_namespace())
        return "the simulated board needs a network namespace of its own "
               "(run it through scripts/demo or ip netns exec)";
    return {};
}
