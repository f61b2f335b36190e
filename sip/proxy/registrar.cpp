/*
 * Handles REGISTER requests whose Request-URI is one of this proxy's own URIs. It may first demand
 * digest credentials. It then reads the Contact list, including the lone "*" form, and works out
 * each contact's expiry. Adds, removals and refreshes are applied to the location database while
 * the AOR's record lock is held. Registrar handlers are asked through tell before the database
 * changes, and a refusal becomes a 403. Room limits are checked before any handler hears of a
 * change, and a shortage becomes a 503. On success a 200 lists the AOR's contacts with the seconds
 * each has left.
 */
#include "sip/proxy/registrar.h"

#include <algorithm>
#include <cstdlib>
#include <syslog.h>

#include "core/log.h"
#include "sip/core/response.h"

using sipcore::Message;

namespace sipproxy {

namespace {

// Folds only ASCII A to Z, so it is a cheap filter before a full parse. A hit inside the URI or
// another parameter costs only that parse. With an empty word it is true for any non-empty text.
bool contains_nocase(std::string_view text, std::string_view word)
{
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return std::search(text.begin(), text.end(), word.begin(), word.end(),
                       [&](char a, char b) { return lower(a) == lower(b); }) != text.end();
}

}  // namespace

// The nonce maker is built with a fresh random_token(24) for each Registrar.
Registrar::Registrar(Proxy& proxy, LocationDb& db, const UserStore* users, const AclStore* acls,
                     registrar_config_t config)
    : proxy(proxy), db(db), users(users), acls(acls), cfg(std::move(config)), nonces(sipcore::random_token(24))
{
}

void Registrar::reply(const responder_t& send, const Message& request, int code, const std::string& reason)
{
    sipcore::response_options_t o;
    o.reason = reason;
    o.server = proxy.config().server_text;
    send(sipcore::make_response(request, code, o));
}

// Calls the handlers in the order they were added and stops at the first that returns false, so
// later handlers are not called. With no handlers the answer is true.
bool Registrar::tell(const Message& reg, const std::string& aor,
                     bool (RegistrarHandler::*fn)(const Message&, const std::string&))
{
    for (auto* h : handlers)
        if (!(h->*fn)(reg, aor))
            return false;
    return true;
}

int Registrar::authorise(const Message& req, const sipcore::request_info_t& info, const responder_t& send)
{
    if (!users || !cfg.challenge)
        return 0;
    if (acls && acls->isTrusted(info.from.addr, info.from.transport))
        return 0;
    auto to_header = req.toInPlace();
    auto to = to_header->uriInPlace();
    std::string realm = cfg.static_realm.empty() ? to->host() : cfg.static_realm;
    // Every 401 carries a new nonce. stale=true marks a nonce that was once valid, as distinct
    // from one that is unknown.
    auto challenge = [&](bool stale) {
        sipcore::challenge_t c;
        c.realm = realm;
        c.nonce = nonces.make();
        c.stale = stale;
        sipcore::response_options_t o;
        o.server = proxy.config().server_text;
        send.sendText(sipcore::response_text(req, 401, o, {.contacts = {}, .challenge = &c, .headers = {}}));
        return 401;
    };
    sipcore::digest_response_t d;
    // Only credentials whose realm equals the realm worked out above are considered. None found
    // leads to a first 401.
    if (!sipcore::digest_find_response(req, false, &d,
                                       [&realm](const sipcore::digest_response_t& r) { return r.realm == realm; }))
        return challenge(false);
    // Credentials computed over another uri are answered with 400 rather than a new challenge.
    if (!sipcore::digest_uri_matches(d, req.requestUriText())) {
        reply(send, req, 400, "Credentials For Another URI");
        return 400;
    }
    switch (nonces.check(d.nonce)) {
    case sipcore::NonceMaker::Check::Valid:
        break;
    case sipcore::NonceMaker::Check::Stale:
        return challenge(true);
    case sipcore::NonceMaker::Check::Invalid:
        return challenge(false);
    }
    // An empty stored secret is taken as an unknown user.
    std::string a1 = users->getUserAuthInfo(d.username, realm);
    if (a1.empty()) {
        reply(send, req, 404, "User unknown.");
        return 404;
    }
    std::string body = req.body();
    if (!sipcore::digest_verify(d, "REGISTER", a1, &body)) {
        // If the first secret fails, a second lookup (with true) is tried. Only when that one is
        // empty or also fails is the answer 403.
        std::string alt = users->getUserAuthInfo(d.username, realm, true);
        if (alt.empty() || !sipcore::digest_verify(d, "REGISTER", alt, &body)) {
            reply(send, req, 403, "Invalid password provided");
            return 403;
        }
    }
    // Credentials for one user do not register another one's AOR.
    if (d.username != to->user() && d.username != to->aorNoPort()) {
        reply(send, req, 403, "Authentication Failed");
        return 403;
    }
    return 0;
}

bool Registrar::refuseForRoom(const responder_t& send, const Message& request, const std::string& aor,
                              LocationDb::Room room)
{
    if (room == LocationDb::Room::Yes)
        return false;
    bool contacts = room == LocationDb::Room::TooManyContacts;
    // The warning is rate-limited, but the 503 is sent every time.
    if (refused_log.allow(log_rate_now_ms()))
        LOG(LOGF_GENERAL, LOG_WARNING, "registrar: REGISTER for %s refused: %s", log_safe_text(aor).c_str(),
            contacts ? "it has as many contacts as it may" : "the registration database is full");
    reply(send, request, 503, contacts ? "Too Many Registered Contacts" : "Registration Database Full");
    return true;
}

// False lets other handlers see non-REGISTER requests and requests for foreign URIs. True means a
// response was sent.
bool Registrar::handle(Message& req, const sipcore::request_info_t& info, const responder_t& send)
{
    if (req.method() != "REGISTER")
        return false;
    if (!proxy.isMyUri(req.requestUriInPlace()))
        return false;
    // A non-zero result means authorise has already answered (401, 400, 404 or 403).
    if (authorise(req, info, send) != 0)
        return true;
    auto to_header = req.toInPlace();
    auto to = to_header->uriInPlace();
    std::string scheme = to->scheme();
    if (scheme != "sip" && scheme != "sips") {
        reply(send, req, 400, "Bad AOR scheme");
        return true;
    }
    std::string aor = to->aorAsUri(info.from.transport);
    // A negative expires() is replaced by the configured default, for example 3600. The "*" check
    // below still uses the raw header value.
    int default_expires = req.expires();
    if (default_expires < 0)
        default_expires = cfg.default_expires;

    // Copied from where osip parsed them; "*" is one without a URI whose
    // name osip set to "*".
    size_t given = 0;
    // given counts every Contact entry, "*" included, because the loop's increment also runs after
    // continue.
    bool star = false;
    std::vector<sipcore::NameAddr> contacts;
    osip_list_iterator_t it;
    for (void* e = osip_list_get_first(&req.raw()->contacts, &it); e; e = osip_list_get_next(&it), ++given) {
        const auto* raw = static_cast<const osip_contact_t*>(e);
        if (raw->displayname && raw->displayname[0] == '*') {
            star = true;
            continue;
        }
        const osip_uri_t* u = raw->url;
        // The port and host are checked on osip's parse before the copy. A bad one rejects the
        // whole request and nothing is stored.
        if (!u || (u->port && sipcore::port_number(u->port) < 0) || (u->host && !sipcore::uri_host_sound(u->host))) {
            reply(send, req, 400, "Malformed Contact");
            return true;
        }
        sipcore::NameAddr c = sipcore::NameAddr::copyOf(raw);
        if (!c) {
            reply(send, req, 400, "Malformed Contact");
            return true;
        }
        // reg-id is 1..2^31-1; a number cut to 32 bits would take another flow's place
        if (c.hasParam("reg-id") && sipcore::header_number(c.param("reg-id"), 0x7fffffff) < 1) {
            reply(send, req, 400, "Bad reg-id");
            return true;
        }
        contacts.push_back(std::move(c));
    }
    // "*" must be the only Contact and must come with Expires 0. An absent Expires (negative) is
    // also refused.
    if (star && (given != 1 || req.expires() != 0)) {
        reply(send, req, 400, "Invalid use of 'Contact: *'");
        return true;
    }

    // The lock covers the handler calls, the database changes and the listing in the 200.
    RecordLock hold(db, aor);
    // One clock reading for the request: the 200 tells each new contact the
    // expiry it was given, whatever second the answer is built in.
    int64_t now = db.now();
    if (star) {
        if (!tell(req, aor, &RegistrarHandler::onRemoveAll)) {
            reply(send, req, 403);
            return true;
        }
        db.removeAor(aor);
    } else if (!contacts.empty()) {
        std::vector<std::pair<contact_record_t, bool>> changes;  // record, remove
        for (auto& c : contacts) {
            // A numeric expires parameter of 0 or more overrides the default, and anything else is
            // ignored. For example, "600" gives 600, "abc" keeps the default, and "99999999999" is
            // clamped to 2147483647.
            int e = default_expires;
            if (c.hasParam("expires")) {
                char* end = nullptr;
                std::string p = c.param("expires");
                long v = strtol(p.c_str(), &end, 10);
                if (end != p.c_str() && *end == '\0' && v >= 0)
                    e = v > 0x7fffffff ? 0x7fffffff : static_cast<int>(v);
            }
            contact_record_t r;
            r.instance = c.param("+sip.instance");
            // reg-id was checked above to be 1..2^31-1 when present. Any negative result of
            // header_number becomes 0.
            r.reg_id = static_cast<uint32_t>(std::max(sipcore::header_number(c.param("reg-id"), 0x7fffffff), 0LL));
            // The stored contact drops expires, because the 200 prints the remaining time afresh.
            c.removeParam("expires");
            r.contact = std::move(c);
            r.reg_expires = now + e;
            r.last_updated = now;
            r.received_from = std::string(sipcore::transport_name(info.from.transport)) + ":" + info.from.addr.key();
            r.public_address = proxy.stack().localAddress(info.from.transport_id).key();
            r.sip_path = req.headers("Path");
            r.user_agent = req.header("User-Agent");
            // An expiry of 0 marks the contact for removal.
            changes.emplace_back(std::move(r), e == 0);
        }
        // Which of them are registered now: each URI printed once.
        std::vector<char> known(changes.size());
        std::vector<std::string> uris(changes.size());
        db.forEachContact(aor, [&](const contact_view_t& k) {
            for (size_t i = 0; i < changes.size(); ++i)
                if (!known[i] && LocationDb::sameContact(k, changes[i].first, uris[i]))
                    known[i] = 1;
        });
        // The limits are checked before anyone hears of the change.
        bool added = false, removed = false;
        size_t adding = 0, removing = 0;
        // Only contacts that change membership count. Refreshing a known contact adds nothing, and
        // removing an unknown one removes nothing.
        for (size_t i = 0; i < changes.size(); ++i) {
            bool remove = changes[i].second;
            added = added || (!remove && !known[i]);
            removed = removed || (remove && known[i]);
            adding += !remove && !known[i];
            removing += remove && known[i];
        }
        // Only net growth is checked. For example, two new contacts and one known removal ask
        // db.room for 1, while one addition with one removal asks for nothing.
        if (adding > removing && refuseForRoom(send, req, aor, db.room(aor, adding - removing)))
            return true;
        // onRemove is told first if any known contact goes. Then onAdd is told if any new one
        // comes. onRefresh is told only when nothing was added or removed.
        bool ok = removed ? tell(req, aor, &RegistrarHandler::onRemove) : true;
        if (ok)
            ok = added ? tell(req, aor, &RegistrarHandler::onAdd) : (removed || tell(req, aor, &RegistrarHandler::onRefresh));
        if (!ok) {
            reply(send, req, 403);
            return true;
        }
        // Changes are applied in Contact order. When a later update is refused for room and the
        // 503 goes out, changes already applied stay in the database.
        for (const auto& [r, remove] : changes) {
            if (remove)
                db.removeContact(aor, r);
            else if (db.updateContact(aor, r) == LocationDb::Update::Refused &&
                     refuseForRoom(send, req, aor, db.room(aor, 1)))
                return true;  // others took the room meanwhile
        }
    } else if (!tell(req, aor, &RegistrarHandler::onQuery)) {
        reply(send, req, 403);
        return true;
    }

    sipcore::response_options_t o;
    o.server = proxy.config().server_text;
    sipcore::response_more_t listed;
    db.forEachContact(aor, [&](const contact_view_t& c) {
        // The remaining time uses the same now as the stored expiry. For example, a contact stored
        // with now + 600 is listed with expires=600.
        std::string expires = std::to_string(c.reg_expires - now);
        sipcore::NameAddr n;
        // Only a text that may hold an expires parameter is parsed to replace it.
        if (contains_nocase(c.contact, "expires"))
            n = sipcore::NameAddr::parse(std::string(c.contact));
        // An existing expires parameter is replaced in place. Otherwise one is appended to the
        // stored text.
        if (n && n.hasParam("expires")) {
            n.setParam("expires", expires);
            listed.contacts.push_back(n.toString());
        } else {
            // what setParam would print
            listed.contacts.push_back(std::string(c.contact) + ";expires=" + expires);
        }
    });
    for (auto& p : req.headers("Path"))
        listed.headers.emplace_back("Path", std::move(p));
    send.sendText(sipcore::response_text(req, 200, o, listed));
    return true;
}

}  // namespace sipproxy
