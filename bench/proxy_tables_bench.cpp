// The memory the proxy's per-user tables hold: N users in the user store and
// one contact each in the location database, as the embedded proxy bench
// registers them (users u1..uN with passwords p1..pN, a contact at the
// phones' callee, the REGISTER's source, our address and User-Agent). Prints
// the bytes malloc hands out for each table, in all and per user, and the
// time of a lookup and of a refresh in the filled location database. The
// bytes do not depend on the machine's load.
//
//   proxy_tables_bench [users=10000]
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "sip/core/digest.h"
#include "sip/proxy/location_db.h"
#include "sip/proxy/user_store.h"

namespace {

// Blocks from the heap and the large ones malloc maps apart.
size_t allocated()
{
    struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

std::string aor_of(int i) { return "sip:u" + std::to_string(i) + "@10.0.0.1"; }

sipproxy::contact_record_t contact_of(int i, int64_t now)
{
    sipproxy::contact_record_t c;
    c.contact = sipcore::NameAddr::parse("<sip:u" + std::to_string(i) + "@10.0.0.2:5070>");
    c.reg_expires = now + 3600;
    c.last_updated = now;
    c.received_from = "udp:10.0.0.2:5062";
    c.public_address = "10.0.0.1:5060";
    c.user_agent = "bench-phone";
    return c;
}

void report(const char* what, size_t bytes, int users)
{
    printf("%-12s %9zu B  %6.1f B/user\n", what, bytes, double(bytes) / users);
}

}  // namespace

int main(int argc, char** argv)
{
    int users = argc > 1 ? atoi(argv[1]) : 10000;
    if (users < 1)
        return 2;
    int64_t now = 1000000;

    sipcore::digest_ha1("u", "r", "p");  // whatever the hash sets up on first use is not the store's
    size_t before = allocated();
    auto* store = new sipproxy::UserStore;
    for (int i = 1; i <= users; ++i)
        store->addUser("u" + std::to_string(i), "10.0.0.1", "10.0.0.1", "p" + std::to_string(i), true, "", "");
    report("UserStore", allocated() - before, users);

    before = allocated();
    auto* db = new sipproxy::LocationDb([&now] { return now; });
    db->setLimits({16, size_t(users)});
    for (int i = 1; i <= users; ++i)
        db->updateContact(aor_of(i), contact_of(i, now));
    report("LocationDb", allocated() - before, users);

    // Lookups and refreshes, each user once, after the fill.
    auto t0 = std::chrono::steady_clock::now();
    size_t seen = 0;
    for (int i = 1; i <= users; ++i)
        db->forEachContact(aor_of(i), [&](const sipproxy::contact_view_t& v) { seen += v.contact.size(); });
    auto t1 = std::chrono::steady_clock::now();
    ++now;
    for (int i = 1; i <= users; ++i)
        db->updateContact(aor_of(i), contact_of(i, now));
    auto t2 = std::chrono::steady_clock::now();
    report("after refresh", allocated() - before, users);
    printf("lookup %.0f ns, refresh %.0f ns (%zu bytes seen)\n",
           std::chrono::duration<double, std::nano>(t1 - t0).count() / users,
           std::chrono::duration<double, std::nano>(t2 - t1).count() / users, seen);
    delete db;
    delete store;
    return 0;
}
