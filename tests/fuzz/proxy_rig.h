// What the proxy fuzz targets share: a proxy on a stack the harness drives
// (no stack thread) with one fake clock for the stack, osip's timers and the
// location database; a caller that sends the input's messages from a UDP
// socket of its own; and phones on UDP sockets, registered in the location
// database, that answer what the proxy forwards them as the input's first
// byte says. Everything is made afresh for each input.
//
// The input is messages split by "~~~"; $P is the proxy's port, $C the
// caller's and $H its address, $A $B the phones' ports and $U the user
// agent's (6060). The first byte:
// bits 0-1 how phones answer an INVITE (ring only, ring and answer, busy,
// silent), bits 2-4 how far the clock moves after each message, bit 5 the
// caller's address (127.0.0.1, trusted by the gateway, or 127.0.0.2).
//
// Oracles: what the proxy sends follows the grammar (a 400 repeating what
// the caller wrote apart); every request the proxy forwards keeps the
// Call-ID, CSeq and Max-Forwards rules of the caller's request it came from,
// carries a top Via of the proxy with a branch of its own (RFC 3261 magic
// cookie, one request per branch) above the caller's Via (and another of the
// proxy's for each time it came back to the proxy), and is the caller's text
// but for the headers the proxy owns (see owned()); a CANCEL or ACK the proxy
// makes carries the branch of the INVITE it goes with; every response
// reaching the caller answers one of its requests with the proxy's Via
// taken off, and one a phone sent is the phone's text without that Via (a
// response the caller sent itself through the proxy's Via comes back as it
// was written less that Via); and
// once the clock has run on, the proxy holds no request any more.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <strings.h>
#include <sys/time.h>
#include <vector>

#include "fuzz_netns.h"
#include <arpa/inet.h>
#include "sip/core/message.h"
#include "sip/core/response.h"
#include "sip/proxy/location_db.h"
#include "sip/proxy/proxy.h"
#include "tests/support/sip_grammar.h"

namespace fuzz {

inline int64_t& fake_ms()
{
    static int64_t ms = 1700000000000;
    return ms;
}

// A SIP peer on a UDP socket of its own.
struct UdpEnd {
    int fd = -1;
    int port = 0;
    std::string name;
    size_t seen = 0;
    std::vector<sipcore::Message> got;

    UdpEnd(const std::string& end_name, const char* ip = "127.0.0.1", int want_port = 0) : name(end_name)
    {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in in{};
        in.sin_family = AF_INET;
        in.sin_port = htons(uint16_t(want_port));
        inet_pton(AF_INET, ip, &in.sin_addr);
        socklen_t len = sizeof in;
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        check(fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&in), len) == 0 &&
                  getsockname(fd, reinterpret_cast<sockaddr*>(&in), &len) == 0,
              "peer socket", name + ": " + strerror(errno));
        port = ntohs(in.sin_port);
    }
    ~UdpEnd() { close(fd); }
    UdpEnd(const UdpEnd&) = delete;
    UdpEnd& operator=(const UdpEnd&) = delete;

    void send(const std::string& text, int to_port)
    {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(uint16_t(to_port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        (void)!sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    // What came since the last call; every datagram must follow the grammar.
    std::vector<sipcore::Message> take()
    {
        char buf[65536];
        ssize_t n;
        while ((n = recv(fd, buf, sizeof buf, 0)) > 0) {
            std::string text(buf, size_t(n));
            if (getenv("PROXY_FUZZ_TRACE"))  // what a seed reaches
                fprintf(stderr, "%s got: %s\n", name.c_str(), text.substr(0, text.find('\r')).c_str());
            std::string why;
            check(testsupport::sent_soundly(text, &why), "the proxy sent a message the grammar refuses",
                  name + ": " + why + "\n" + text);
            sipcore::Message m = sipcore::Message::parse(text);
            if (!m)
                continue;  // a 400 that repeats what the caller wrote
            got.push_back(std::move(m));
        }
        std::vector<sipcore::Message> out;
        for (; seen < got.size(); ++seen)
            out.push_back(got[seen].clone());
        return out;
    }
};

class ProxyRig {
public:
    // Builds the chains (and request handler) of a fresh proxy.
    using chains_t = std::function<void(sipproxy::Proxy&, sipproxy::LocationDb&)>;

    ProxyRig(unsigned flags, sipproxy::LocationDb& db, const chains_t& chains, int proxy_port = 0)
        : db(db),
          caller("caller", flags & 0x20 ? "127.0.0.2" : "127.0.0.1"),
          a("phone A"),
          b("phone B"),
          ua("user agent", "127.0.0.1", 6060),
          policy(flags & 3)
    {
        static const int64_t steps[] = {0, 0, 20, 500, 2000, 10000, 40000, 200000};
        step = steps[(flags >> 2) & 7];
        sipproxy::proxy_config_t cfg;
        cfg.domains = {"example.com", "127.0.0.1"};
        cfg.record_route_uri = "sip:127.0.0.1:" + std::to_string(proxy_port ? proxy_port : 5060) + ";lr";
        cfg.timer_c_ms = 30000;
        cfg.server_text = "fuzz-proxy";
        sipcore::stack_config_t sc;
        sc.clock_ms = [] { return fake_ms(); };
        sc.overload_delay_ms = 0;
        proxy = std::make_unique<sipproxy::Proxy>(cfg, sc);
        int tp = proxy->addTransport(sipcore::TransportType::UDP, "127.0.0.1", proxy_port);
        check(tp > 0, "proxy transport", strerror(-tp));
        port = proxy->transportPort(tp);
        if (!proxy_port)
            proxy->setRecordRouteUri("sip:127.0.0.1:" + std::to_string(port) + ";lr");
        chains(*proxy, db);
        // 201 at A; 202 forks to A and B; 203 at a port nobody listens on
        contact("sip:201@example.com", a.port, "");
        contact("sip:202@example.com", a.port, "");
        contact("sip:202@example.com", b.port, ";q=0.5");
        contact("sip:203@example.com", 9, "");
        live["$P"] = std::to_string(port);
        live["$C"] = std::to_string(caller.port);
        live["$A"] = std::to_string(a.port);
        live["$B"] = std::to_string(b.port);
        live["$U"] = "6060";
        live["$H"] = flags & 0x20 ? "127.0.0.2" : "127.0.0.1";
    }

    void contact(const std::string& aor, int at_port, const std::string& params)
    {
        sipproxy::contact_record_t c;
        std::string user = aor.substr(4, aor.find('@') - 4);
        c.contact = sipcore::NameAddr::parse("<sip:" + user + "@127.0.0.1:" + std::to_string(at_port) + ">" + params);
        c.reg_expires = fake_ms() / 1000 + 3600;
        c.last_updated = fake_ms() / 1000;
        c.received_from = "UDP:127.0.0.1:" + std::to_string(at_port);
        db.updateContact(aor, c);
    }

    void run(const std::string& input)
    {
        for_each_message(input, live, [&](const std::string& text) {
            if (!text.empty()) {
                sipcore::Message m = sipcore::Message::parse(text);
                if (m && m.isRequest() && m.wellFormed())
                    sent.push_back(std::move(m));
                else if (m && !m.isRequest())
                    own_answers.push_back(std::move(m));
                caller.send(text, port);
            }
            pump();
            fake_ms() += step;
        });
        // Everything ends by itself once the clock runs on: answers, Timer C,
        // transaction timers.
        for (int i = 0; i < 400 && proxy->stack().call([&] { return int(proxy->contextCount()); }) > 0; ++i) {
            fake_ms() += 1000;
            pump(2);
        }
        check(proxy->contextCount() == 0, "requests left in the proxy after ten minutes",
              std::to_string(proxy->contextCount()));
    }

    void pump(int rounds = 4)
    {
        for (int i = 0; i < rounds; ++i) {
            proxy->stack().runOnce(0);
            for (UdpEnd* p : {&a, &b, &ua})
                for (sipcore::Message& m : p->take())
                    downstream(*p, m);
            for (sipcore::Message& m : caller.take())
                upstream(m);
        }
    }

    sipproxy::LocationDb& db;
    std::unique_ptr<sipproxy::Proxy> proxy;
    int port = 0;
    UdpEnd caller, a, b, ua;

private:
    struct forwarded_t {
        std::string call_id;
        uint32_t cseq;
        std::string method;
        std::string phone;
    };

    // How many times the proxy forwarded s to make m: the Vias above s's top
    // one are the proxy's (more than one when the request came back to the
    // proxy on its way, as call-group members at its own address do); 0
    // when s's top Via is not among m's.
    size_t hopsFrom(const sipcore::Message& m, const sipcore::Message& s) const
    {
        for (size_t k = 1; k < m.viaCount(); ++k) {
            if (m.via(k - 1).port != port)
                return 0;
            if (m.via(k).branch == s.topBranch())
                return k;
        }
        return 0;
    }

    // The caller's requests a forwarded one may have come from: same
    // Call-ID, CSeq and method, their top Via below the proxy's. In *any
    // whether one at least has the Call-ID, CSeq and method.
    std::vector<const sipcore::Message*> sentWith(const sipcore::Message& m, bool* any) const
    {
        *any = false;
        std::vector<const sipcore::Message*> out;
        for (const auto* list : {&sent, &acks})
            for (const auto& s : *list)
                if (s.callId() == m.callId() && s.cseq() == m.cseq() && s.cseqMethod() == m.cseqMethod() &&
                    s.method() == m.method()) {
                    *any = true;
                    if (hopsFrom(m, s) > 0)
                        out.push_back(&s);
                }
        return out;
    }

    // A request the proxy sent to a phone.
    void downstream(UdpEnd& phone, const sipcore::Message& m)
    {
        if (!m.isRequest())
            return;  // a stray answer to something a phone never asked
        std::string what = phone.name + " got:\n" + m.toString();
        sipcore::via_t top = m.via();
        check(top.branch.rfind("z9hG4bK", 0) == 0 && top.branch.size() > 7, "a forwarded request without a branch of "
              "its own", what);
        check(top.port == port, "a forwarded request whose top Via is not the proxy's", what);
        const std::string method(m.method());
        auto known = branches.find(top.branch);
        if (method == "CANCEL" || (method == "ACK" && known != branches.end())) {
            // made by the proxy for an INVITE it forwarded on this branch
            check(known != branches.end() && known->second.method == "INVITE" && known->second.phone == phone.name &&
                      known->second.call_id == m.callId() && known->second.cseq == m.cseq(),
                  "a CANCEL or ACK on a branch of no INVITE forwarded to that phone", what);
        } else {
            bool any = false;
            std::vector<const sipcore::Message*> from = sentWith(m, &any);
            check(any, "a forwarded request whose Call-ID, CSeq or method the caller never sent", what);
            check(!from.empty(), "a forwarded request that lost the caller's Via", what);
            check(top.branch != from[0]->topBranch(), "a forwarded request with the caller's branch", what);
            bool as_written = false;
            for (const sipcore::Message* f : from)
                as_written |= unowned(*f) == unowned(m);
            check(as_written, "a forwarded request that is not the caller's text but for the proxy's headers",
                  what + "\nthe caller's:\n" + from[0]->toString());
            bool mf = false;
            for (const sipcore::Message* f : from)
                mf |= !f->hasHeader("Max-Forwards") ||
                      atol(m.header("Max-Forwards").c_str()) ==
                          atol(f->header("Max-Forwards").c_str()) - long(hopsFrom(m, *f));
            check(mf, "Max-Forwards not one less for each time the proxy forwarded it", what);
            if (method != "ACK") {
                if (known != branches.end())
                    check(known->second.call_id == m.callId() && known->second.cseq == m.cseq() &&
                              known->second.method == method && known->second.phone == phone.name,
                          "one branch for two requests", what);
                else
                    branches[top.branch] = {m.callId(), m.cseq(), method, phone.name};
            }
        }
        answer(phone, m);
    }

    // A phone sends an answer, kept to compare with what reaches the caller.
    void reply(UdpEnd& phone, const std::string& text)
    {
        phone.send(text, port);
        replies.push_back(text);
    }

    // How a phone answers.
    void answer(UdpEnd& phone, const sipcore::Message& m)
    {
        const std::string method(m.method());
        if (method == "ACK" || policy == 3)
            return;
        sipcore::response_options_t o{.reason = "", .to_tag = "t" + phone.name.substr(phone.name.size() - 1),
                                      .server = "", .copy_record_route = true};
        if (method == "CANCEL") {
            reply(phone, sipcore::make_response(m, 200, o).toString());
            for (const auto& inv : phone.got)
                if (inv.isRequest() && inv.method() == "INVITE" && inv.topBranch() == m.topBranch())
                    reply(phone, sipcore::make_response(inv, 487, o).toString());
            return;
        }
        if (method != "INVITE") {
            reply(phone, sipcore::make_response(m, 200, o).toString());
            return;
        }
        reply(phone, sipcore::make_response(m, 180, o).toString());
        // B answers the other way round from A, so that forks end both ways
        int p = &phone == &b ? (policy == 1 ? 2 : policy == 2 ? 1 : policy) : policy;
        if (p == 1) {
            sipcore::Message ok = sipcore::make_response(m, 200, o);
            ok.setHeader("Contact", "<sip:" + phone.name.substr(6) + "@127.0.0.1:" + std::to_string(phone.port) + ">");
            reply(phone, ok.toString());
        } else if (p == 2) {
            reply(phone, sipcore::make_response(m, 486, o).toString());
        }
    }

    // A response the proxy sent to the caller.
    void upstream(const sipcore::Message& m)
    {
        std::string what = "caller got:\n" + m.toString();
        if (m.isRequest())
            return;  // a request the caller's own Contact or Via led back to it
        if (passedBack(m))
            return;
        // Its Vias are those of a request of the caller's, or the last of
        // them: a Via of the proxy's own on top of a request sends the answer
        // back to the proxy, which passes it on as a stray response.
        const sipcore::Message* from = nullptr;
        for (const auto& s : sent) {
            if (s.callId() != m.callId() || s.cseq() != m.cseq() || s.cseqMethod() != m.cseqMethod())
                continue;
            for (size_t k = 0; k < s.viaCount(); ++k)
                if (s.via(k).branch == m.topBranch() && s.viaCount() - k == m.viaCount())
                    from = &s;
        }
        if ((m.statusCode() == 400 || m.statusCode() == 505) && !from)
            return;  // the stack's answer to a request it could not read, or of another SIP version
        // one a phone wrote reaches the caller as it was written, less the
        // proxy's Vias, their own lines at the top (one Via for each time the
        // request passed the proxy)
        std::string text = m.toString(), head = text.substr(0, text.find("\r\n") + 2);
        auto via_lines = [](const std::string& t) {
            sipcore::WireText w;
            sipcore::WireText::scan(std::make_shared<const std::string>(t), &w);
            std::vector<std::string> lines;
            for (size_t i = 0; i < w.count(); ++i)
                if (w.field(i).kind == sipcore::header_kind_t::via)
                    lines.emplace_back(w.text(w.field(i)));
            return lines;
        };
        // a phone's answer that came this way: its Vias below the proxy's
        // are those the caller got
        std::vector<std::string> vias = via_lines(text);
        bool phones = false, same = false;
        for (const auto& r : replies) {
            std::vector<std::string> theirs = via_lines(r);
            if (r.compare(0, head.size(), head) != 0 || theirs.size() <= vias.size() ||
                !std::equal(vias.begin(), vias.end(), theirs.end() - vias.size()))
                continue;
            std::string without = r;
            for (size_t k = 0; k < theirs.size() - vias.size(); ++k) {
                size_t at = without.find("\n" + theirs[k]) + 1;
                without.erase(at, without.find('\n', at + theirs[k].size()) + 1 - at);
            }
            phones |= sipcore::Message::parse(r).toTag() == m.toTag() && sipcore::Message::parse(r).callId() == m.callId();
            same |= without == text;
        }
        std::string sent_texts;
        for (const auto& r : replies)
            if (r.compare(0, head.size(), head) == 0)
                sent_texts += "--- a phone sent:\n" + r;
        check(!phones || same || m.statusCode() == 500, "a phone's answer that reached the caller otherwise",
              what + sent_texts);
        check(from != nullptr,
              "a response to no request of the caller's, or one that kept the proxy's Via or lost one of the caller's",
              what);
        // a final answer to an INVITE other than 2xx is acknowledged on its branch
        if (m.cseqMethod() == "INVITE" && m.statusCode() >= 300) {
            std::string ack = "ACK " + from->requestUri().toString() + " SIP/2.0\r\nVia: " + from->header("Via") +
                              "\r\nFrom: " + from->header("From") + "\r\nTo: " + m.header("To") + "\r\nCall-ID: " +
                              from->callId() + "\r\nCSeq: " + std::to_string(from->cseq()) +
                              " ACK\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
            caller.send(ack, port);
            if (sipcore::Message a = sipcore::Message::parse(ack))
                acks.push_back(std::move(a));
        }
    }

    // Whether m is a response the caller sent itself with the proxy's Vias
    // on top, which the proxy, holding no transaction for it, passed on to
    // the next Via as a stateless proxy does: the caller's text less those
    // Vias (a field whole, or the values before the next one in its list).
    bool passedBack(const sipcore::Message& m) const
    {
        const sipcore::WireText* t = m.text();
        if (!t)
            return false;
        auto vias = [](const sipcore::WireText& w) {
            std::vector<const sipcore::WireText::field_t*> out;
            for (size_t i = 0; i < w.count(); ++i)
                if (w.field(i).kind == sipcore::header_kind_t::via)
                    out.push_back(&w.field(i));
            return out;
        };
        auto mine = vias(*t);
        for (const auto& s : own_answers) {
            const sipcore::WireText* o = s.text();
            if (!o || m.viaCount() < 1 || s.viaCount() <= m.viaCount() || unowned(s, true) != unowned(m, true))
                continue;
            bool proxys = true;
            for (size_t k = 0; k < s.viaCount() - m.viaCount(); ++k) {
                sipcore::via_t v = s.via(k);
                proxys &= v.host == "127.0.0.1" && (v.port ? v.port : 5060) == port;
            }
            auto theirs = vias(*o);
            if (!proxys || mine.empty() || mine.size() > theirs.size())
                continue;
            size_t cut = theirs.size() - mine.size();
            bool kept = true;
            for (size_t i = 1; i < mine.size(); ++i)
                kept &= t->text(*mine[i]) == o->text(*theirs[cut + i]);
            // the first one left: as written, or the end of its list
            std::string_view left = t->value(*mine[0]), was = o->value(*theirs[cut]);
            size_t before = was.size() - std::min(left.size(), was.size());
            std::string_view head = was.substr(0, before);
            while (!head.empty() && (head.back() == ' ' || head.back() == '\t' || head.back() == '\r' ||
                                     head.back() == '\n'))
                head.remove_suffix(1);
            kept &= t->name(*mine[0]) == o->name(*theirs[cut]) && was.substr(before) == left &&
                    (before == 0 || (!head.empty() && head.back() == ','));
            if (kept)
                return true;
        }
        return false;
    }

    // A request's start line but for its Request-URI, and its header fields
    // as written, but for those the proxy owns (Via, Max-Forwards,
    // Record-Route, Route, Content-Length) and those its processors take out
    // (credentials of its realm, an untrusted caller's asserted identity),
    // and its body.
    // Of a response, its start line whole and its fields but Via and
    // Content-Length.
    static std::string unowned(const sipcore::Message& m, bool response = false)
    {
        const sipcore::WireText* t = m.text();
        if (!t)
            return "not a received text";
        std::string_view start = t->startLine();
        std::string out = response ? std::string(start) + "\r\n"
                                   : std::string(start.substr(0, start.find(' '))) + " " +
                                         std::string(start.substr(start.rfind(' ') + 1)) + "\r\n";
        using k = sipcore::header_kind_t;
        for (size_t i = 0; i < t->count(); ++i) {
            const auto& f = t->field(i);
            std::string name(t->name(f));
            if (f.kind == k::via || f.kind == k::content_length)
                continue;
            if (!response && (f.kind == k::max_forwards || f.kind == k::record_route || f.kind == k::route ||
                              strcasecmp(name.c_str(), "Proxy-Authorization") == 0 ||
                              strcasecmp(name.c_str(), "P-Asserted-Identity") == 0))
                continue;
            out.append(t->text(f)).append("\r\n");
        }
        return out.append("\r\n").append(t->body());
    }

    std::map<std::string, std::string> live;
    std::vector<std::string> replies;  // the phones' answers, as sent
    std::vector<sipcore::Message> sent;
    std::vector<sipcore::Message> acks;  // the caller's own, for final answers other than 2xx
    std::vector<sipcore::Message> own_answers;  // responses the caller sent
    std::map<std::string, forwarded_t> branches;
    int policy;
    int64_t step = 0;
};

}  // namespace fuzz

// osip's transaction timers run on the harness's clock.
extern "C" int osip_gettimeofday(struct timeval* tp, void*)
{
    tp->tv_sec = fuzz::fake_ms() / 1000;
    tp->tv_usec = (fuzz::fake_ms() % 1000) * 1000;
    return 0;
}
