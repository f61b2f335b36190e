// The heap the embedded proxy's per-user tables keep, without SIP: the sync
// agent's record database filled from the proxy's sync records, and the
// registrar's user-status table filled as REGISTERs fill it, for N users
// registered as the embedded proxy bench registers its phones (one contact
// each), then refreshed once. Prints malloc's bytes in use (mallinfo2) per
// user after each; nothing depends on the load of the machine.
//
//   reg_tables_mem [users=10000]
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "board/var_store.h"
#include "proxy/my_registrar_handler.h"
#include "proxy/reg_info.h"
#include "proxy/reg_sync_agent.h"
#include "sip/proxy/reg_sync_peer.h"

namespace {

// Blocks from the arenas and mapped blocks alike (a large table is mapped).
size_t in_use()
{
    struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

std::string user_of(int i) { return "u" + std::to_string(i); }

// The record the proxy syncs for a user's REGISTER.
std::string sync_record(int i, int64_t now, int64_t expires)
{
    sipproxy::contact_record_t c;
    c.contact = sipcore::NameAddr::parse("<sip:" + user_of(i) + "@10.0.0.2:5070>");
    c.reg_expires = now + expires;
    c.last_updated = now;
    c.received_from = "UDP:10.0.0.2:5062";
    c.public_address = "10.0.0.1:5060";
    return sipproxy::reg_sync_record("sip:" + user_of(i) + "@10.0.0.1", {c}, now);
}

void report(const char* what, size_t before, int users)
{
    size_t now = in_use();
    printf("  %-34s %9zu bytes  %6.1f per user\n", what, now - before, double(now - before) / users);
}

}  // namespace

int main(int argc, char** argv)
{
    int users = argc > 1 ? std::atoi(argv[1]) : 10000;
    if (users <= 0)
        return 2;
    standaloneMode = true;  // nothing published: the variables are not these tables
    auto now = static_cast<int64_t>(reg_now());
    printf("%d users, one contact each\n", users);

    // As the proxy registers them at 1,000/s: a thousand expiries per second.
    Client agent(0);
    size_t before = in_use();
    for (int i = 0; i < users; ++i)
        agent.processRegInfo(sync_record(i, now, 3600 + i / 1000));
    report("agent records, registered", before, users);
    for (int i = 0; i < users; ++i)
        agent.processRegInfo(sync_record(i, now + 10, 3600 + i / 1000));
    report("agent records, refreshed", before, users);

    before = in_use();
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < users; ++i) {
            MutexLock g(userStatusMutex);
            UserStatusTable.store(user_of(i), "sip:" + user_of(i) + "@10.0.0.2:5070 / bench-phone",
                                  round * 10 + 3600 + i / 1000);
        }
        report(round ? "user status, refreshed" : "user status, registered", before, users);
    }
    return 0;
}
