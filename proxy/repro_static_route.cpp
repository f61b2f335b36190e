/*
 * Routes each request through the route table and gates it by digest authentication. Targets come
 * from the route store under proxyMutex. Requests without a digest identity are challenged when
 * the global flags require it, and targets then go to the response context singly or as one batch.
 * globalFlags is read on every request, while DisableAuth and DisableAuthInt are read once, at
 * construction.
 */
#include "proxy/repro_static_route.h"

#include <syslog.h>

#include "core/global_flags.h"
#include "core/log.h"
#include "proxy/repro_api.h"
#include "sip/core/response.h"
#include "sip/proxy/digest_authenticator.h"
#include "sip/proxy/proxy.h"
#include "sip/proxy/request_context.h"

namespace repro {

using sipproxy::processor_action_t;

namespace {

constexpr uint32_t flag_batch = 0x8;         // all targets forked at once
constexpr uint32_t flag_routes_only = 0x4;   // found routes end the request chain
// When set, requests must carry a digest identity, unless DisableAuth is on.
constexpr uint32_t flag_require_auth = 0x800;

}  // namespace

// noChallenge switches challenges off altogether; challengeQop is the inverse of DisableAuthInt
// and sets both qop options of a challenge.
MyStaticRoute::MyStaticRoute(const sipproxy::ConfigParse& config, const sipproxy::RouteStore& routes)
    : Processor("MyStaticRoute"), routeStore(routes), noChallenge(config.getConfigBool("DisableAuth", false)),
      challengeQop(!config.getConfigBool("DisableAuthInt", false))
{
}

processor_action_t MyStaticRoute::process(sipproxy::RequestContext& c)
{
    const sipcore::Message& request = c.getCurrentRequest();
    LOG(LOGF_GENERAL, LOG_DEBUG, "Monkey handling request: %s; reqcontext = %s", getName().c_str(),
        log_safe_text(request.callId()).c_str());
    std::vector<sipcore::Uri> targets;
    {
        // A route table being replaced is seen whole or not at all.
        MutexLock g(proxyMutex);
        targets = routeStore.process(request);
    }
    uint32_t flags = globalFlags.load();
    // True only when flag_require_auth is set and DisableAuth is off: with the flag set,
    // DisableAuth false gives true and DisableAuth true gives false.
    bool requireAuth = !(noChallenge || !(flags & flag_require_auth));

    const std::string_view method = request.method();
    // Requests from trusted nodes, ACKs and BYEs are never challenged.
    if (!c.getKey(sipproxy::from_trusted_node_key) && method != "ACK" && method != "BYE") {
        bool external = false;
        for (const auto& t : targets) {
            if (!c.getProxy().isMyDomain(t.host())) {
                LOG(LOGF_GENERAL, LOG_DEBUG, "target domain %s is not local", log_safe_text(t.host()).c_str());
                external = true;
            }
        }
        // A verified client certificate replaces digest auth only when every target is in one of
        // the proxy's domains; a single external target brings the challenge back.
        if (requireAuth && !external && c.getKey(sipproxy::certificate_verified_key)) {
            LOG(LOGF_GENERAL, LOG_DEBUG,
                "overriding requireAuth because certificate validation succeeded and no targets are external");
        } else if (requireAuth && c.getDigestIdentity().empty()) {
            // The realm is the request URI's host; SkipAllChains stops all further processing,
            // since the 407 has already answered.
            challengeRequest(c, request.requestUri().host());
            return processor_action_t::SkipAllChains;
        }
    }

    // With the batch flag, all targets go in as one batch and are forked together; an empty batch
    // is not added.
    if (flags & flag_batch) {
        std::vector<std::unique_ptr<sipproxy::Target>> batch;
        for (auto& t : targets) {
            LOG(LOGF_GENERAL, LOG_INFO, "Adding target %s", log_safe_text(t.toString()).c_str());
            batch.push_back(std::make_unique<sipproxy::Target>(t));
        }
        if (!batch.empty())
            c.getResponseContext().addTargetBatch(std::move(batch));
    } else {
        for (auto& t : targets) {
            LOG(LOGF_GENERAL, LOG_INFO, "Adding target %s", log_safe_text(t.toString()).c_str());
            c.getResponseContext().addTarget(std::make_unique<sipproxy::Target>(t));
        }
    }
    // With routes-only set, found targets end this chain; when none are found, later processors
    // still run.
    if (!targets.empty() && (flags & flag_routes_only))
        return processor_action_t::SkipThisChain;
    return processor_action_t::Continue;
}

void MyStaticRoute::challengeRequest(sipproxy::RequestContext& c, const std::string& realm)
{
    sipcore::challenge_t ch;
    ch.realm = realm;
    // Each challenge gets a fresh nonce and is built from the original request rather than the
    // current one.
    ch.nonce = sipproxy::proxy_challenge_nonces().make();
    ch.qop_auth = challengeQop;
    ch.qop_auth_int = challengeQop;
    sipcore::response_options_t o;
    o.server = c.getProxy().config().server_text;
    c.sendResponse(sipcore::make_challenge(c.getOriginalRequest(), 407, ch, o));
}

}  // namespace repro
