// The registration sync's cost per REGISTER, without SIP: the proxy library's
// peer (reg-peer) and the agent (reg-sync) on their threads, as the daemon
// runs them, while this thread refreshes the contacts of N users at a given
// rate (only the expiry changes, as in a phone's refresh). Prints the CPU time
// of each sync thread per refresh. Under
// `valgrind --tool=callgrind --instr-atstart=no` only the refreshes are
// counted (RegSyncPeer::run and RegSyncThread::run inclusive: per thread).
// Runs in a network namespace and a scratch root of its own (needs root).
//
//   reg_sync_bench [users=10000] [rate=1000] [seconds=10]
#include <dirent.h>
#include <valgrind/callgrind.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "board/var_store.h"
#include "platform/paths.h"
#include "proxy/reg_sync_thread.h"
#include "sip/proxy/location_db.h"
#include "sip/proxy/reg_sync_peer.h"
#include "support/own_net_namespace.h"

namespace {

// ns on the CPU of each thread of this process, by name.
std::map<std::string, double> thread_cpu()
{
    std::map<std::string, double> out;
    DIR* d = opendir("/proc/self/task");
    if (!d)
        return out;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        std::string base = std::string("/proc/self/task/") + e->d_name;
        std::string name;
        double ns = 0;
        std::ifstream(base + "/comm") >> name;
        std::ifstream(base + "/schedstat") >> ns;
        out[name] += ns;
    }
    closedir(d);
    return out;
}

std::string aor_of(int user) { return "sip:u" + std::to_string(user) + "@10.0.0.1"; }

sipproxy::contact_record_t contact_of(int user, int64_t now)
{
    sipproxy::contact_record_t c;
    c.contact = sipcore::NameAddr::parse("<sip:u" + std::to_string(user) + "@10.0.0.2:5062>");
    c.reg_expires = now + 3600;
    c.last_updated = now;
    c.received_from = "UDP:10.0.0.2:5062";
    c.public_address = "10.0.0.1:5060";
    c.user_agent = "bench-phone";
    return c;
}

// Until the agent published the last user's contact with an expiry of at
// least min_ex seconds.
bool wait_published(int user, int64_t min_ex, int ms)
{
    std::string quoted = "\"" + aor_of(user) + "\"";
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        {
            MutexLock g(varStore.mutex);
            for (const auto& [id, v] : varStore.values) {
                if (v.text.find(quoted) == std::string::npos)
                    continue;
                size_t at = v.text.find("\"ex\":");
                if (at != std::string::npos && std::atoll(v.text.c_str() + at + 5) >= min_ex)
                    return true;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

}  // namespace

int main(int argc, char** argv)
{
    int users = argc > 1 ? std::atoi(argv[1]) : 10000;
    int rate = argc > 2 ? std::atoi(argv[2]) : 1000;
    int seconds = argc > 3 ? std::atoi(argv[3]) : 10;
    if (users <= 0 || rate <= 0 || seconds <= 0 || !enter_own_net_namespace())
        return 2;
    char dir[] = "/tmp/reg-sync-bench-XXXXXX";
    if (!mkdtemp(dir))
        return 2;
    std::string root = dir;
    std::system(("mkdir -p " + root + "/lib").c_str());
    platform_set_root(root);
    standaloneMode = false;

    RegSyncThread agent;
    agent.start(9071);
    sipproxy::LocationDb db;
    sipproxy::reg_sync_options_t o;
    o.server_port = 9070;
    o.client_port = 9071;
    sipproxy::RegSyncPeer peer(db, o);
    if (!peer.start() || !peer.waitFirstSync(5000))
        return 1;
    // Every user registered once, at the same rate.
    auto pace = [&](int n, int64_t expires_extra) {
        auto t = std::chrono::steady_clock::now();
        auto step = std::chrono::nanoseconds(1000000000 / rate);
        for (int i = 0; i < n; ++i) {
            int u = i % users;
            sipproxy::contact_record_t c = contact_of(u, db.now());
            c.reg_expires += expires_extra;
            db.updateContact(aor_of(u), c);
            t += step;
            std::this_thread::sleep_until(t);
        }
        return (n - 1) % users;
    };
    int last = pace(users, 0);
    if (!wait_published(last, 3000, 60000)) {
        fprintf(stderr, "the agent did not publish the first round\n");
        return 1;
    }

    int n = rate * seconds;
    auto before = thread_cpu();
    CALLGRIND_ZERO_STATS;
    CALLGRIND_START_INSTRUMENTATION;
    last = pace(n, 3600);  // a longer expiry: the last refresh can be told
    bool ok = wait_published(last, 3600 + 3000, 60000);
    CALLGRIND_STOP_INSTRUMENTATION;
    CALLGRIND_DUMP_STATS_AT("refreshes");
    auto after = thread_cpu();
    if (!ok)
        fprintf(stderr, "the agent did not publish the last refresh\n");
    printf("%d users, %d refreshes at %d/s\n", users, n, rate);
    for (const char* name : {"reg-peer", "reg-sync"})
        printf("  %-9s %8.2f us per refresh\n", name, (after[name] - before[name]) / 1000.0 / n);

    peer.stop();
    agent.stop();
    platform_set_root("");
    std::system(("rm -rf " + root).c_str());
    return ok ? 0 : 1;
}
