/*
 * Tests the platform's command runner. command_split turns a line into argv without a shell, and
 * run_command and run_command_argv run it under the root set by platform_set_root. spawn_reading
 * and spawn_detached start children with extra environment entries. The Command fixture installs a
 * recording script at <root>/sbin/rec, and each test reads <root>/sbin/out to see the arguments
 * and descriptors the child got. The root is set in SetUp before any path is resolved and reset to
 * "" in TearDown.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "platform/command.h"
#include "platform/paths.h"
#include "platform/wall_clock.h"
#include "support/log_capture.h"

// Each single space ends a word, so two blanks in a row or a trailing blank yield an empty
// argument; quotes count only as the whole word '', so 'x' and ''x keep them.
TEST(CommandSplit, SingleBlanksAndQuotedEmpty)
{
    struct Case {
        const char* line;
        std::vector<std::string> argv;
    } cases[] = {
        {"iptables -t filter -F OUTPUT", {"iptables", "-t", "filter", "-F", "OUTPUT"}},
        {"a  b", {"a", "", "b"}},
        {"a '' b", {"a", "", "b"}},
        {"a 'x' ''x", {"a", "'x'", "''x"}},
        {"a ", {"a", ""}},
        {"a;reboot", {"a;reboot"}},  // no shell: one argument
    };
    for (const auto& c : cases)
        EXPECT_EQ(command_split(c.line), c.argv) << c.line;
}

namespace {

// A file that fails to open yields an empty string, since nothing is read from its buffer.
std::string slurp(const std::string& file)
{
    std::ifstream f(file);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// A scratch root with /sbin/rec: records its arguments and where its
// standard descriptors lead, then exits with $REC_EXIT.
class Command : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/lgcmdXXXXXX";
        root = mkdtemp(tmpl);
        mkdir((root + "/sbin").c_str(), 0755);
        std::ofstream s(root + "/sbin/rec");
        // The script writes into out beside itself: one "[arg]" line per argument, then the
        // targets of descriptors 0, 1 and 2, then the open descriptor numbers; "exitN" exits with
        // N and "kill" sends itself SIGKILL.
        s << "#!/bin/sh\n"
             "out=$(dirname \"$0\")/out\n"
             "for a in \"$@\"; do echo \"[$a]\" >> \"$out\"; done\n"
             "std=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)\n"
             "echo $std >> \"$out\"\n"
             "echo $(ls /proc/$$/fd) >> \"$out\"\n"
             "case \"$1\" in exit*) exit ${1#exit};; kill) kill -9 $$;; esac\n";
        s.close();
        chmod((root + "/sbin/rec").c_str(), 0755);
        platform_set_root(root);
    }
    void TearDown() override
    {
        // Reset before removal so no later test resolves paths under a deleted directory.
        platform_set_root("");
        std::string cmd = "rm -rf " + root;
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    std::string root;
};

}  // namespace

TEST_F(Command, ChildGetsArgvAndDevNull)
{
    LogCapture cap;
    int leak[2];
    // pipe() without O_CLOEXEC leaves both ends open across exec unless the runner closes them.
    ASSERT_EQ(pipe(leak), 0);  // inheritable: the child must not see it
    // Splitting gives /sbin/rec, a, "" from the double blank, "" from '', and b;c, hence the four
    // records.
    run_command("/sbin/rec a  '' b;c");
    std::string out = slurp(root + "/sbin/out");
    // rfind finds the third /dev/null; adding 10 covers its 9 characters and the newline.
    EXPECT_EQ(out.substr(0, out.rfind("/dev/null") + 10),
              "[a]\n[]\n[]\n[b;c]\n/dev/null /dev/null /dev/null\n");
    // The leading space puts a blank before every number, so searching " 3 " cannot match inside
    // "13".
    std::string fds = " " + out.substr(out.rfind("/dev/null") + 10);
    EXPECT_EQ(fds.find(" " + std::to_string(leak[0]) + " "), std::string::npos) << fds;
    EXPECT_EQ(fds.find(" " + std::to_string(leak[1]) + " "), std::string::npos) << fds;
    close(leak[0]);
    close(leak[1]);
    EXPECT_TRUE(cap.all().empty());
}

TEST_F(Command, FailuresAreLogged)
{
    // argv_result is the exit code, or -1 when the child died by a signal; a missing program is
    // reported as exit code 1.
    struct Case {
        const char* line;
        const char* message;
        int argv_result;
    } cases[] = {
        {"/sbin/rec exit3", "command '/sbin/rec exit3' (pid ", 3},
        {"/sbin/rec kill", "/sbin/rec returned unexpected status 0x9", -1},
        {"/sbin/missing x", "exited with return code 1", 1},
    };
    for (const auto& c : cases) {
        LogCapture cap;
        run_command(c.line);
        EXPECT_TRUE(cap.contains(c.message)) << c.line;
        EXPECT_EQ(run_command_argv(command_split(c.line)), c.argv_result) << c.line;
    }
    EXPECT_EQ(run_command_argv({}), -1);
}

TEST_F(Command, WaitsForItsOwnChildOnly)
{
    // The other child ends first; a runner that reaped any child could take its status, and the
    // waitpid below would then fail.
    pid_t other = fork();
    if (other == 0)
        _exit(7);
    usleep(20000);  // let the other child end before ours
    EXPECT_EQ(run_command_argv({"/sbin/rec", "exit0"}), 0);
    int status = 0;
    EXPECT_EQ(waitpid(other, &status, 0), other);
    EXPECT_EQ(WEXITSTATUS(status), 7);
}

// Under a root, bare names find the stand-ins there and never the PATH: a
// PATH "rec" or "gone" would write "host" into the record.
TEST_F(Command, BareNamesResolveUnderTheRootOnly)
{
    // Scripts on PATH that write "host" when run, so any lookup through PATH shows in the record.
    std::string host = root + "/host";
    mkdir(host.c_str(), 0755);
    for (const char* name : {"rec", "gone"}) {
        std::ofstream s(host + "/" + name);
        s << "#!/bin/sh\necho host >> " << root << "/sbin/out\n";
        s.close();
        chmod((host + "/" + name).c_str(), 0755);
    }
    mkdir((root + "/usr").c_str(), 0755);
    mkdir((root + "/usr/bin").c_str(), 0755);
    // late exists only in <root>/usr/bin, so bare names are searched there as well as in
    // <root>/sbin.
    ASSERT_EQ(symlink((root + "/sbin/rec").c_str(), (root + "/usr/bin/late").c_str()), 0);
    const char* old_path = getenv("PATH");
    std::string saved = old_path ? old_path : "";
    setenv("PATH", host.c_str(), 1);

    // gone exists nowhere under the root: command_path still yields <root>/sbin/gone, and the
    // failed exec gives 1.
    struct Case {
        std::vector<std::string> argv;
        std::string path;
        int result;
    } cases[] = {
        {{"rec", "exit0"}, root + "/sbin/rec", 0},
        {{"late", "exit4"}, root + "/usr/bin/late", 4},
        {{"gone"}, root + "/sbin/gone", 1},
        {{"/sbin/rec", "exit0"}, root + "/sbin/rec", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(command_path(c.argv[0]), c.path);
        EXPECT_EQ(run_command_argv(c.argv), c.result) << c.argv[0];
    }
    setenv("PATH", saved.c_str(), 1);
    EXPECT_EQ(slurp(root + "/sbin/out").find("host"), std::string::npos);
}

namespace {

// Reads to end of file or error and closes fd, taking ownership of it.
std::string read_all(int fd)
{
    std::string out;
    char buffer[256];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0)
        out.append(buffer, size_t(n));
    close(fd);
    return out;
}

}  // namespace

// A child whose output is read: its own environment entries on top of the
// daemon's (never in the daemon's), standard error joined or dropped.
TEST_F(Command, ReadChildOutputWithItsOwnEnvironment)
{
    std::ofstream s(root + "/sbin/talk");
    s << "#!/bin/sh\necho \"out $1 A=$A B=$B\"; echo err >&2; exit 3\n";
    s.close();
    chmod((root + "/sbin/talk").c_str(), 0755);
    setenv("A", "daemon", 1);
    setenv("B", "kept", 1);
    int fd = -1;
    // "x y" arrives as one $1; the child's A=child overrides the daemon's A, B is inherited, and
    // Joined puts "err" into the same pipe.
    int pid = spawn_reading("talk", {"talk", "x y"}, {"A=child", "C=1"}, ChildErrors::Joined, &fd);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(read_all(fd), "out x y A=child B=kept\nerr\n");
    EXPECT_EQ(wait_child(pid), 3);
    EXPECT_STREQ(getenv("A"), "daemon");
    EXPECT_EQ(getenv("C"), nullptr);

    // Discarded drops "err"; with no $1 the echo leaves two spaces after "out".
    pid = spawn_reading("talk", {"talk"}, {}, ChildErrors::Discarded, &fd);
    EXPECT_EQ(read_all(fd), "out  A=daemon B=kept\n");
    EXPECT_EQ(wait_child(pid), 3);
    unsetenv("A");
    unsetenv("B");

    LogCapture cap;
    // The next fork fails with EAGAIN; spawn_reading reports it in the log, spawn_detached through
    // errno.
    command_fail_next_fork(EAGAIN);
    EXPECT_EQ(spawn_reading("talk", {"talk"}, {}, ChildErrors::Joined, &fd), -1);
    EXPECT_TRUE(cap.contains("fork() error: Resource temporarily unavailable"));
    command_fail_next_fork(EAGAIN);
    EXPECT_EQ(spawn_detached("/sbin/rec", {"rec"}, {"Q=1"}), -1);
    EXPECT_EQ(errno, EAGAIN);
}

TEST_F(Command, SimulatedBoardWithoutRootRunsNothing)
{
    // No root while LINEGW_SIM_MSP is set: command_path gives "" and nothing runs, not even a bare
    // name like true.
    platform_set_root("");
    setenv("LINEGW_SIM_MSP", (root + "/msp.sock").c_str(), 1);
    LogCapture cap;
    EXPECT_EQ(command_path("/sbin/rec"), "");
    EXPECT_EQ(run_command_argv({"/sbin/rec", "exit0"}), -1);
    EXPECT_EQ(run_command_argv({"true"}), -1);
    unsetenv("LINEGW_SIM_MSP");
    EXPECT_TRUE(cap.contains("/sbin/rec not run: the simulated board has no root"));
    EXPECT_FALSE(std::ifstream(root + "/sbin/out").good());
    // The board's daemon: names as given.
    EXPECT_EQ(command_path("/sbin/reboot"), "/sbin/reboot");
    EXPECT_EQ(command_path("iptables"), "iptables");
}

TEST(WallClock, SimRecordsInsteadOfSetting)
{
    char tmpl[] = "/tmp/lgclockXXXXXX";
    int fd = mkstemp(tmpl);
    close(fd);
    setenv("LINEGW_SIM_CLOCK", tmpl, 1);
    struct timeval tv = {1700000000, 42};
    EXPECT_EQ(platform_set_wall_clock(&tv), 0);
    unsetenv("LINEGW_SIM_CLOCK");
    // Microseconds take six digits, so 42 becomes .000042.
    EXPECT_EQ(slurp(tmpl), "1700000000.000042\n");
    unlink(tmpl);

    // Static so the lambda reaches it without a capture.
    static struct timeval seen;
    platform_set_wall_clock_setter([](const struct timeval* t) {
        seen = *t;
        return 0;
    });
    EXPECT_EQ(platform_set_wall_clock(&tv), 0);
    EXPECT_EQ(seen.tv_sec, 1700000000);
    platform_set_wall_clock_setter(nullptr);
}
