#include "platform/command.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/log_seam.h"
#include "platform/paths.h"
#include "platform/sim_board.h"

std::vector<std::string> command_split(const std::string& line)
{
    std::vector<std::string> argv;
    size_t start = 0;
    for (;;) {
        size_t end = line.find(' ', start);
        std::string arg = line.substr(start, end == std::string::npos ? std::string::npos : end - start);
        argv.push_back(arg == "''" ? std::string() : arg);
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return argv;
}

std::string command_path(const std::string& program)
{
    const std::string& root = platform_root();
    if (root.empty()) {
        if (sim_board_selected())
            return {};
        return program;
    }
    if (program[0] == '/')
        return root + program;
    if (program.find('/') != std::string::npos)
        return root + "/" + program;
    // The stand-ins take the place of the board's programs.
    for (const char* dir : {"/sbin/", "/usr/sbin/", "/bin/", "/usr/bin/"}) {
        std::string path = root + dir + program;
        if (access(path.c_str(), X_OK) == 0)
            return path;
    }
    return root + "/sbin/" + program;
}

namespace {

// Ends the child: /dev/null on 0-2 so that a write to stdout cannot hit
// whatever descriptor the child would otherwise get next (output, when not
// -1, on 1 and, when joined, 2), nothing else open. envp null: the daemon's
// environment. Only async-signal-safe calls here: the parent may have other
// threads.
[[noreturn]] void exec_child(const char* program, char* const* args, char* const* envp = nullptr,
                             int output = -1, bool joined = false)
{
    setsid();
    int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
        dup2(null, 0);
        dup2(output >= 0 ? output : null, 1);
        dup2(output >= 0 && joined ? output : null, 2);
    }
    if (close_range(3, ~0U, 0) != 0)
        for (int fd = getdtablesize() - 1; fd > 2; fd--)
            close(fd);
    if (envp)
        execvpe(program, args, envp);
    else
        execvp(program, args);
    _exit(1);
}

// Starts the child with vfork: it borrows the daemon's memory until exec, so
// a command copies no page tables and leaves none of the daemon's pages
// write-protected (after a fork every first write to a page faults again,
// on the calls' paths too). Signals are blocked meanwhile; the child sets
// every handled signal back to its default before it unblocks them, so that
// no handler of the daemon runs in the child on the daemon's memory.
pid_t start_child(const char* program, char* const* args, char* const* envp = nullptr, int output = -1,
                  bool joined = false)
{
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    pid_t pid = vfork();
    if (pid == 0) {
        for (int sig = 1; sig < NSIG; sig++) {
            struct sigaction action;
            if (sigaction(sig, nullptr, &action) != 0 || action.sa_handler == SIG_IGN ||
                action.sa_handler == SIG_DFL)
                continue;
            action = {};
            action.sa_handler = SIG_DFL;
            sigaction(sig, &action, nullptr);
        }
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        exec_child(program, args, envp, output, joined);
    }
    int error = errno;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = error;
    return pid;
}

// The daemon's environment with the entries of extra added or replacing
// those of the same name; built before the fork, since the child of a
// threaded process must not allocate.
std::vector<std::string> child_environment(const std::vector<std::string>& extra)
{
    std::vector<std::string> out;
    for (char** e = environ; *e; e++) {
        std::string entry = *e;
        std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const auto& x : extra)
            replaced |= x.compare(0, name.size() + 1, name + "=") == 0;
        if (!replaced)
            out.push_back(entry);
    }
    out.insert(out.end(), extra.begin(), extra.end());
    return out;
}

std::vector<char*> pointers(const std::vector<std::string>& texts)
{
    std::vector<char*> out;
    for (const auto& t : texts)
        out.push_back(const_cast<char*>(t.c_str()));
    out.push_back(nullptr);
    return out;
}

std::atomic<int> failing_fork{0};  // errno of the next fork, 0 for a real one

// Returns the raw status, or -1 when the child could not be started.
int spawn_and_wait(const std::string& path, const std::vector<std::string>& argv, pid_t& pid,
                   const std::function<void(int)>& fork_failed = {})
{
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::string program = command_path(path);
    if (program.empty()) {
        PLATFORM_LOG(LOGF_SYSTEM, 3, "%s not run: the simulated board has no root", path.c_str());
        return -1;
    }
    int injected = failing_fork.exchange(0);
    pid = injected ? -1 : start_child(program.c_str(), args.data());
    if (pid < 0) {
        int error = injected ? injected : errno;
        if (fork_failed)
            fork_failed(error);
        else
            PLATFORM_LOG(LOGF_GENERAL, 3, "fork() error: %s", strerror(error));
        return -1;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            PLATFORM_LOG(LOGF_SYSTEM, 3, "waitpid(%d): %s", int(pid), strerror(errno));
            return -1;
        }
    }
    return status;
}

}  // namespace

int spawn_detached(const std::string& program, const std::vector<std::string>& argv,
                   const std::vector<std::string>& env)
{
    std::string path = command_path(program);
    if (path.empty() || argv.empty()) {
        errno = ENOENT;
        return -1;
    }
    std::vector<char*> args = pointers(argv);
    std::vector<std::string> environment = child_environment(env);
    std::vector<char*> envp = pointers(environment);
    int injected = failing_fork.exchange(0);
    pid_t pid = injected ? -1 : start_child(path.c_str(), args.data(), env.empty() ? nullptr : envp.data());
    if (injected)
        errno = injected;
    return pid;
}

int spawn_reading(const std::string& program, const std::vector<std::string>& argv,
                  const std::vector<std::string>& env, ChildErrors errors, int* output)
{
    std::string path = command_path(program);
    if (path.empty() || argv.empty()) {
        PLATFORM_LOG(LOGF_SYSTEM, 3, "%s not run: the simulated board has no root", program.c_str());
        errno = ENOENT;
        return -1;
    }
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        PLATFORM_LOG(LOGF_SYSTEM, 3, "pipe() error: %s", strerror(errno));
        return -1;
    }
    std::vector<char*> args = pointers(argv);
    std::vector<std::string> environment = child_environment(env);
    std::vector<char*> envp = pointers(environment);
    int injected = failing_fork.exchange(0);
    pid_t pid = injected ? -1 : start_child(path.c_str(), args.data(), envp.data(), ends[1],
                                            errors == ChildErrors::Joined);
    int error = injected ? injected : errno;
    close(ends[1]);
    if (pid < 0) {
        close(ends[0]);
        PLATFORM_LOG(LOGF_GENERAL, 3, "fork() error: %s", strerror(error));
        errno = error;
        return -1;
    }
    *output = ends[0];
    return pid;
}

int wait_child(int pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            PLATFORM_LOG(LOGF_SYSTEM, 3, "waitpid(%d): %s", pid, strerror(errno));
            return -1;
        }
    }
    if (status & 0x7F)
        return -1;
    return WEXITSTATUS(status);
}

void run_command(const std::string& line)
{
    std::vector<std::string> argv = command_split(line);
    pid_t pid;
    int status = spawn_and_wait(argv[0], argv, pid);
    if (status < 0)
        return;
    if (status & 0x7F)
        PLATFORM_LOG(LOGF_SYSTEM, 3, "%s returned unexpected status 0x%x", argv[0].c_str(), unsigned(status));
    else if (WEXITSTATUS(status))
        PLATFORM_LOG(LOGF_SYSTEM, 6, "command '%s' (pid %d) exited with return code %d", line.c_str(), int(pid),
            WEXITSTATUS(status));
}

int run_command_argv(const std::vector<std::string>& argv)
{
    if (argv.empty())
        return -1;
    return run_program(argv[0], argv);
}

void command_fail_next_fork(int error) { failing_fork = error; }

int run_program(const std::string& program, const std::vector<std::string>& argv,
                const std::function<void(int error)>& fork_failed)
{
    if (program.empty() || argv.empty())
        return -1;
    pid_t pid;
    int status = spawn_and_wait(program, argv, pid, fork_failed);
    if (status < 0)
        return -1;
    if (status & 0x7F) {
        PLATFORM_LOG(LOGF_SYSTEM, 3, "%s returned unexpected status 0x%x", program.c_str(), unsigned(status));
        return -1;
    }
    return WEXITSTATUS(status);
}
