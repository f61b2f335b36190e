/*
 * Chooses where the proxy sends each incoming request. process() refuses SUBSCRIBE, routes callees
 * with the blin option to the barred-callee target, and forks to the unexpired registered contacts
 * of the AOR. If the AOR has none, it asks the user store asynchronously and is called again with
 * the answer. A subscriber who is known but not registered gets 480. Any other request for one of
 * our URIs goes to its call group, or else to the local user agent, and carries an
 * X-Secure-Transport header that only this proxy sets.
 */
#include "proxy/my_location_server.h"

#include <arpa/inet.h>
#include <cstring>
#include <syslog.h>

#include "core/if_inet6.h"
#include "core/log.h"
#include "core/netif.h"
#include "proxy/repro_api.h"
#include "sip/core/response.h"
#include "sip/proxy/location_server.h"
#include "sip/proxy/proxy.h"
#include "sip/proxy/user_info_message.h"

using sipproxy::processor_action_t;

namespace {

// The user agent takes a number with its user part and URI parameters.
sipcore::Uri user_agent_target(sipcore::Uri r)
{
    // Only host, port and transport change, so the user part and the other URI parameters reach
    // the user agent unchanged.
    r.setHost("127.0.0.1");
    r.setPort(6060);
    r.setParam("transport", "udp");
    return r;
}

// One parallel batch of the group's members; a member without a host is a
// user of the dialled host. proxyMutex held.
std::vector<std::unique_ptr<sipproxy::Target>> group_targets(const std::set<std::string>& members,
                                                             const std::string& host)
{
    // An IPv6 host such as fe80::1 needs brackets in a URI: member 201 becomes
    // <sip:201@[fe80::1]>.
    std::string at_host = "@" + (host.find(':') != std::string::npos ? "[" + host + "]" : host);
    std::vector<std::unique_ptr<sipproxy::Target>> batch;
    for (const auto& m : members) {
        // A member that already names a host, such as 201@pbx, is used as it is.
        std::string text = "<sip:" + m + (m.find('@') != std::string::npos ? "" : at_host) + ">";
        sipcore::NameAddr member = sipcore::NameAddr::parse(text);
        // An unparsable member is skipped, so the batch can end up empty.
        if (!member || !member.uri()) {
            LOG(LOGF_GENERAL, LOG_WARNING, "proxy: call group member %s is no SIP address", text.c_str());
            continue;
        }
        batch.push_back(std::make_unique<sipproxy::QValueTarget>(member));
    }
    return batch;
}

}  // namespace

bool is_local_source(const sipcore::sock_addr_t& address)
{
    // Any 127.x.x.x source is local; otherwise the source must equal the board's own address.
    if (address.family() == AF_INET) {
        in_addr a = reinterpret_cast<const sockaddr_in*>(address.sa())->sin_addr;
        if ((ntohl(a.s_addr) >> 24) == 127)
            return true;
        in_addr own{};
        // Going by this code, a nonzero return is a failure: eth0 is tried first, ppp0 only if
        // that fails, and the source is not local if both fail.
        if (get_if_addr("eth0", &own) != 0 && get_if_addr("ppp0", &own) != 0)
            return false;
        return own.s_addr == a.s_addr;
    }
    if (address.family() == AF_INET6) {
        const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(address.sa())->sin6_addr;
        if (IN6_IS_ADDR_LOOPBACK(&a))
            return true;
        if (IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127)
            return true;
        in6_addr own{};
        // Unlike IPv4, ppp0 is tried before eth0 here.
        if (!get_ipv6_addr(&own, "ppp0", nullptr) && !get_ipv6_addr(&own, "eth0", nullptr))
            return false;
        return memcmp(&own, &a, sizeof own) == 0;
    }
    return false;
}

processor_action_t MyLocationServer::process(sipproxy::RequestContext& c)
{
    const sipcore::Message& request = c.getOriginalRequest();
    sipproxy::Proxy& proxy = c.getProxy();
    if (request.method() == "SUBSCRIBE") {
        c.respond(405);
        return processor_action_t::SkipThisChain;
    }

    // This is the answer to the lookup_user call below, which comes back to this processor as the
    // current event.
    if (auto* answer = dynamic_cast<const sipproxy::UserInfoMessage*>(c.getCurrentEvent());
        answer && answer->originator == this) {
        // A non-empty a1 means the store knows the user, so the callee exists but has no
        // registration.
        if (!answer->a1.empty()) {
            c.respond(480);  // a subscriber of ours, just not registered
            return processor_action_t::SkipThisChain;
        }
        if (proxy.isMyUri(request.requestUri()))
            unknownLocalUser(c);
        return processor_action_t::Continue;
    }

    std::string aor = request.requestUriInPlace()->aorAsUri(c.getSource().transport);
    sipcore::Uri aor_uri = sipcore::Uri::parse(aor);
    // A barred callee never reaches its registrations; only the barred-callee target is added.
    if (aor_uri && proxy.isMyUri(aor_uri)) {
        MutexLock g(proxyMutex);
        auto it = proxyUserOptions.find(aor_uri.user());
        if (it != proxyUserOptions.end() && it->second.blin) {
            c.getResponseContext().addTarget(
                std::make_unique<sipproxy::Target>(sipcore::Uri::parse(barred_callee_target)));
            return processor_action_t::Continue;
        }
    }

    std::vector<sipproxy::contact_record_t> contacts, live;
    if (db.hasRecord(aor)) {
        sipproxy::RecordLock hold(db, aor);
        contacts = db.getStoredContacts(aor);
        // A removed one stays for sync with expiry 0: it is no registration,
        // so a phone that left is answered as one never registered.
        std::erase_if(contacts, [](const sipproxy::contact_record_t& r) { return r.reg_expires == 0; });
        int64_t now = db.now();
        for (auto& r : contacts) {
            // Expired contacts are removed from the database here, under the record lock, and are
            // not forked to.
            if (r.reg_expires <= now) {
                db.removeContact(aor, r);
                continue;
            }
            LOG(LOGF_GENERAL, LOG_INFO, "%s adding target %s with tuple %s", getName().c_str(),
                log_safe_text(r.contact.toString()).c_str(), r.received_from.c_str());
            live.push_back(std::move(r));
        }
    }
    if (!contacts.empty()) {
        c.getResponseContext().addTargetBatch(sipproxy::contact_targets(std::move(live)));
        return processor_action_t::Continue;
    }

    // Without a user store or a parsable AOR, the request is left to the later processors.
    if (!users || !aor_uri)
        return processor_action_t::Continue;
    sipproxy::lookup_user(proxy, *users,
                          std::make_unique<sipproxy::UserInfoMessage>(this, c.getTransactionId(), aor_uri.user(),
                                                                      aor_uri.host(), aor_uri.host()));
    // The request is suspended until the UserInfoMessage arrives and re-enters process().
    return processor_action_t::WaitingForEvent;
}

void MyLocationServer::unknownLocalUser(sipproxy::RequestContext& c)
{
    const sipcore::peer_t& source = c.getSource();
    // A header claiming secure transport from outside is always stripped, and set again only when
    // the call came over TLS.
    if (!is_local_source(source.addr)) {
        // Only we say whether a call came over a secure transport.
        sipcore::Message& forwarded = c.getRequest();
        forwarded.removeHeader("X-Secure-Transport");
        if (source.transport == sipcore::TransportType::TLS)
            forwarded.addHeader("X-Secure-Transport", "yes");
    } else if (source.addr.port() == 6060 && source.transport == sipcore::TransportType::UDP) {
        c.getRequest().setHeader("X-Secure-Transport", "yes");
    }

    sipcore::Uri r = c.getOriginalRequest().requestUri();
    bool grouped = false;
    std::vector<std::unique_ptr<sipproxy::Target>> batch;
    {
        // Targets are built under proxyMutex, but they are added only after the lock is released.
        MutexLock g(proxyMutex);
        auto group = callGroups.find(r.user());
        if (group != callGroups.end()) {
            grouped = true;
            batch = group_targets(group->second, r.host());
        }
    }
    // A group that yields no valid members still takes this path, so its call does not fall back
    // to the user agent.
    if (grouped)
        c.getResponseContext().addTargetBatch(std::move(batch));
    else
        c.getResponseContext().addTarget(std::make_unique<sipproxy::Target>(user_agent_target(std::move(r))));
}
