// Arbitrary bytes into the SIP core's message intake: the stack's receive
// path (parse, checks, transactions, answers), the stream framer, the digest
// parameter parser, our plain reading of messages against osip's, and what
// the intake takes printed and read again, under ASan and UBSan.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/log.h"
#include "sip/core/digest.h"
#include "sip/core/osip_print.h"
#include "sip/core/plain_parse.h"
#include "sip/core/response.h"
#include "sip/core/stack.h"
#include "sip/core/stream_framer.h"
#include "tests/support/osip_dump.h"

#include <osipparser2/osip_parser.h>

using namespace sipcore;

namespace {

void quiet(int, const char*) {}

class Answerer : public StackUser {
public:
    Stack* stack = nullptr;
    void onRequest(int tid, Message req, const request_info_t&) override
    {
        stack->sendResponse(tid, make_response(req, 200), true);
    }
    void onResponse(int, Message) override {}
};

void check(bool ok, const char* what)
{
    if (!ok) {
        fprintf(stderr, "sip_fuzz: %s\n", what);
        abort();
    }
}

// What a message holds, to compare one read from the wire with the one read
// from its printed text: osip's state left out, Content-Length as the
// number it starts with (a body osip did not keep shows there).
std::string contents(const Message& m)
{
    std::string d = osip_dump::dump(m.raw());
    std::string out;
    for (size_t at = 0; at < d.size();) {
        size_t eol = d.find('\n', at);
        eol = eol == std::string::npos ? d.size() : eol + 1;
        std::string line = d.substr(at, eol - at);
        at = eol;
        if (line.rfind("property ", 0) == 0)
            continue;
        if (line.rfind("header [", 0) == 0 && line.size() > 9 && line.compare(line.size() - 9, 9, "[(null)]\n") == 0)
            line.replace(line.size() - 9, 8, "[]");  // a header without value prints as one with an empty value
        if (line.rfind("content-length: ", 0) == 0)
            line = "content-length: " + std::to_string(strtoull(line.c_str() + 16, nullptr, 10)) + "\n";
        out += line;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Answerer user;
    static Stack* stack = nullptr;
    static int uses = 0;
    log_set_sink(quiet);
    // A fresh stack now and then keeps unanswered transactions from piling up.
    if (!stack || ++uses > 500) {
        delete stack;
        stack = new Stack(&user);
        user.stack = stack;
        uses = 0;
    }
    const char* buf = reinterpret_cast<const char*>(data);
    peer_t from;
    from.addr = make_addr("127.0.0.1", 5060);
    stack->received(buf, size, from);
    stack->runOnce(0);

    // What the plain reading builds, osip's parser builds the same.
    {
        osip_message_t* p = nullptr;
        osip_message_init(&p);
        if (plain_parse(p, buf, size) == plain_parse_t::built)
            check(osip_dump::dump(p) == osip_dump::osip_alone(std::string(buf, size)), "plain reading differs");
        osip_message_free(p);
    }

    // What the intake takes prints as text the intake takes again, read as
    // the same message: the proxy forwards what it took in, and the next hop
    // reads it as we do.
    {
        size_t len = size;
        Message in = frame_datagram(buf, size, &len) == 0 ? Message::parse(buf, len) : Message();
        if (in && intake_sound(in, buf, len)) {
            std::string text = in.toString();
            size_t printed_len = 0;
            check(frame_datagram(text.data(), text.size(), &printed_len) == 0 && printed_len == text.size(),
                  "printed message framed otherwise");
            Message again = Message::parse(text);
            std::string why;
            if (!again || !intake_sound(again, text.data(), text.size(), &why)) {
                fprintf(stderr, "sip_fuzz: %s\n%s\n", why.c_str(), text.c_str());
                check(false, "printed message refused at intake");
            }
            if (contents(in) != contents(again)) {
                fprintf(stderr, "sip_fuzz: read\n%s\nprinted and read again\n%s\n", contents(in).c_str(),
                        contents(again).c_str());
                check(false, "printed message reads as another");
            }
        }
    }

    // Printing and parsing again must be safe for whatever osip reads, taken
    // in or not.
    Message m = Message::parse(buf, size);
    if (m) {
        Message again = Message::parse(m.toString());
        (void)again.wellFormed();
        (void)m.nameAddrs("P-Asserted-Identity");
        (void)m.nameAddrs("Contact");
        (void)m.via();
        // our own printers print what osip prints, or leave it to osip
        auto same = [](bool took, const std::string& ours, int rc, char* theirs, const char* what) {
            check(!took || (rc == 0 && theirs && ours == theirs), what);
            osip_free(theirs);
        };
        osip_message_t* r = m.raw();
        osip_list_iterator_t it;
        for (void* v = osip_list_get_first(&r->vias, &it); v; v = osip_list_get_next(&it)) {
            std::string ours;
            char* theirs = nullptr;
            int rc = osip_via_to_str(static_cast<osip_via_t*>(v), &theirs);
            same(print_via(ours, static_cast<osip_via_t*>(v)), ours, rc, theirs, "Via printed otherwise");
        }
        std::vector<osip_from_t*> name_addrs = {r->from, r->to};
        for (osip_list_t* l : {&r->contacts, &r->routes, &r->record_routes})
            for (void* e = osip_list_get_first(l, &it); e; e = osip_list_get_next(&it))
                name_addrs.push_back(static_cast<osip_from_t*>(e));
        for (osip_from_t* f : name_addrs) {
            if (!f)
                continue;
            std::string ours;
            char* theirs = nullptr;
            int rc = osip_from_to_str(f, &theirs);
            same(print_name_addr(ours, f), ours, rc, theirs, "name-addr printed otherwise");
        }
        if (r->req_uri) {
            std::string ours;
            char* theirs = nullptr;
            int rc = osip_uri_to_str(r->req_uri, &theirs);
            same(print_uri(ours, r->req_uri), ours, rc, theirs, "URI printed otherwise");
        }
        {
            std::string ours;
            bool took = print_message(ours, r);
            osip_message_force_update(r);
            char* theirs = nullptr;
            size_t len = 0;
            int rc = osip_message_to_str(r, &theirs, &len);
            check(!took || (rc == 0 && theirs && ours == std::string(theirs, len)), "message printed otherwise");
            osip_free(theirs);
        }
    }

    StreamFramer framer(4096);
    framer.feed(buf, size);
    std::string out;
    for (int i = 0; i < 64; ++i) {
        auto r = framer.next(&out);
        if (r == StreamFramer::Result::NeedMore || r == StreamFramer::Result::Error)
            break;
        if (r == StreamFramer::Result::Message)
            check(out.size() <= size, "framer produced more than it was fed");
    }
    std::map<std::string, std::string> params;
    digest_parse_params(std::string(buf, size), &params);
    return 0;
}
