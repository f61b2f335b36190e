/*
 * Challenges and checks proxy digest credentials for the proxy's realms. process lets ACK, BYE and
 * requests from trusted nodes through. When a request carries credentials for one of our realms,
 * process starts an asynchronous user lookup and waits. The lookup's answer comes back into
 * process as a UserInfoMessage, and verify checks it against the nonce, the password hash and the
 * From identity. A request without our credentials whose From is in our domain is challenged with
 * 407, and any other goes on unauthenticated.
 */
#include "sip/proxy/digest_authenticator.h"

#include "sip/core/response.h"
#include "sip/proxy/proxy.h"
#include "sip/proxy/user_info_message.h"

namespace sipproxy {

const sipcore::NonceMaker& proxy_challenge_nonces()
{
    // Built once, on first use, from a random token and shared by every authenticator, so a nonce
    // made by one is checked by the same maker in any other.
    static const sipcore::NonceMaker nonces(sipcore::random_token(24));
    return nonces;
}

DigestAuthenticator::DigestAuthenticator(const UserStore& users, std::string static_realm, bool qop)
    : Processor("DigestAuthenticator"), users(users), static_realm(std::move(static_realm)), qop(qop)
{
}

bool DigestAuthenticator::ourRealm(RequestContext& c, const std::string& realm) const
{
    // With no fixed realm, any of the proxy's domains counts as ours; with one, only that exact
    // text does.
    return static_realm.empty() ? c.getProxy().isMyDomain(realm) : realm == static_realm;
}

static bool credentials_for(const sipcore::Message& req, const std::function<bool(const std::string&)>& ours,
                            sipcore::digest_response_t* out)
{
    return sipcore::digest_find_response(req, true, out,
                                         [&ours](const sipcore::digest_response_t& d) { return ours(d.realm); });
}

processor_action_t DigestAuthenticator::challenge(RequestContext& c, const std::string& realm, bool stale)
{
    sipcore::challenge_t ch;
    ch.realm = realm;
    ch.nonce = proxy_challenge_nonces().make();
    ch.qop_auth = qop;
    ch.qop_auth_int = qop;
    ch.stale = stale;
    sipcore::response_options_t o;
    o.server = c.getProxy().config().server_text;
    c.sendResponse(sipcore::make_challenge(c.getOriginalRequest(), 407, ch, o));
    return processor_action_t::SkipAllChains;
}

processor_action_t DigestAuthenticator::process(RequestContext& c)
{
    const sipcore::Message& req = c.getOriginalRequest();
    const std::string_view method = req.method();
    if (method == "ACK" || method == "BYE")
        return processor_action_t::Continue;
    // The lookup answer is recognised by its originator, so only the answer to this
    // authenticator's own lookup is verified here.
    if (auto* answer = dynamic_cast<const UserInfoMessage*>(c.getCurrentEvent()); answer && answer->originator == this)
        return verify(c, answer->a1);
    if (c.getKey(from_trusted_node_key))
        return processor_action_t::Continue;
    auto ours = [&](const std::string& realm) { return ourRealm(c, realm); };
    sipcore::digest_response_t d;
    if (credentials_for(req, ours, &d)) {
        // The credentials' uri must match the Request-URI, so credentials computed for another URI
        // are refused with 400.
        if (!sipcore::digest_uri_matches(d, req.requestUriText())) {
            c.respond(400, "Credentials For Another URI");
            return processor_action_t::SkipAllChains;
        }
        lookup_user(c.getProxy(), users,
                    std::make_unique<UserInfoMessage>(this, c.getTransactionId(), d.username, d.realm, d.realm));
        return processor_action_t::WaitingForEvent;
    }
    auto from_na = req.fromInPlace();
    auto from = from_na->uriInPlace();
    if (c.getProxy().isMyDomain(from->host()))
        return challenge(c, static_realm.empty() ? from->host() : static_realm, false);
    return processor_action_t::Continue;
}

processor_action_t DigestAuthenticator::verify(RequestContext& c, const std::string& a1)
{
    const sipcore::Message& req = c.getOriginalRequest();
    auto ours = [&](const std::string& realm) { return ourRealm(c, realm); };
    sipcore::digest_response_t d;
    if (!credentials_for(req, ours, &d))
        return processor_action_t::Continue;
    // A stale nonce is challenged again with stale set, so the client may answer with a fresh
    // nonce. An unknown nonce gets a plain challenge.
    switch (proxy_challenge_nonces().check(d.nonce)) {
    case sipcore::NonceMaker::Check::Valid:
        break;
    case sipcore::NonceMaker::Check::Stale:
        return challenge(c, d.realm, true);
    case sipcore::NonceMaker::Check::Invalid:
        return challenge(c, d.realm, false);
    }
    // The body is passed for qop auth-int, whose digest covers it.
    std::string body = req.body();
    // An empty a1 fails without any digest check and is answered "Authentication Failed".
    bool ok = !a1.empty() && sipcore::digest_verify(d, std::string(req.method()), a1, &body);
    if (!ok && !a1.empty()) {
        // A second try uses the hash the store returns, when asked with true, for the same user
        // and realm.
        std::string alt = users.getUserAuthInfo(d.username, d.realm, true);
        ok = !alt.empty() && sipcore::digest_verify(d, std::string(req.method()), alt, &body);
    }
    if (!ok) {
        c.respond(403, a1.empty() ? "Authentication Failed" : "Invalid password provided");
        return processor_action_t::SkipAllChains;
    }
    // The caller must be who the credentials name.
    sipcore::Uri from = req.from().uri();
    bool identity = (from.host() == d.realm && (from.user() == d.username || from.user() == "anonymous")) ||
                    d.username == from.aorNoPort();
    if (!identity) {
        c.respond(403, "Authentication Failed");
        return processor_action_t::SkipAllChains;
    }
    c.setDigestIdentity(d.username);
    // Our realm's credentials stop here; others go on as they came.
    sipcore::Message& fwd = c.getRequest();
    std::vector<std::string> keep;
    // Entries that do not parse are kept along with those for other realms. The rest are removed
    // by taking every field out and adding the kept ones back.
    for (const auto& h : fwd.fieldValues("Proxy-Authorization")) {
        sipcore::digest_response_t x;
        if (sipcore::digest_parse_response(h, &x) != 0 || !ourRealm(c, x.realm))
            keep.push_back(h);
    }
    fwd.removeHeader("Proxy-Authorization");
    for (const auto& h : keep)
        fwd.addHeader("Proxy-Authorization", h);
    return processor_action_t::Continue;
}

}  // namespace sipproxy
