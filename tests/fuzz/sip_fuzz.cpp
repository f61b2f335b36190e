// Arbitrary bytes into the SIP core's message intake: the stack's receive
// path (grammar, transactions, answers), the stream framer, the digest
// parameter parser, our plain reading of messages against osip's, and for
// what the grammar takes: osip's reading of what decisions are made by
// against the grammar's, and its text printed back as it came; under ASan
// and UBSan.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/log.h"
#include "sip/core/digest.h"
#include "sip/core/grammar.h"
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

    // What the intake takes is osip's to decide by and ours to pass on: where
    // osip reads it, it reads what the proxy and the transactions decide by
    // (Call-ID, CSeq, tags, the top Via's branch and sent-by) as the grammar
    // reads it, and the text prints back as it came.
    {
        WireText text;
        std::string fault, why;
        WireText::scan(std::make_shared<const std::string>(buf, size), &text, &fault);
        // (legal text osip does not read at all is refused with 400: there is
        // nothing to decide by)
        std::string_view scanned = text.scanned();
        Message m = grammar_check(text, fault, &why) ? Message::read(text) : Message();
        if (m) {
            auto field = [&text](header_kind_t k) { return text.value(size_t(text.find(k))); };
            check(m.callId() == field(header_kind_t::call_id), "Call-ID read otherwise");
            std::string cseq(field(header_kind_t::cseq));
            check(std::to_string(m.cseq()) + " " + m.cseqMethod() ==
                      std::to_string(strtoul(cseq.c_str(), nullptr, 10)) + " " +
                          cseq.substr(cseq.find_last_of(" \t\n") + 1),
                  "CSeq read otherwise");
            for (auto [k, tag] : {std::pair{header_kind_t::from, m.fromTag()}, std::pair{header_kind_t::to, m.toTag()}}) {
                std::string_view ours;
                tag_param(field(k), &ours);
                if (tag != ours)
                    fprintf(stderr, "sip_fuzz: tag [%s], grammar [%.*s]\n", tag.c_str(), int(ours.size()), ours.data());
                check(tag == ours, "tag read otherwise");
            }
            via_t top;
            // a legal request with a From tag could be answered
            check(answer_keys(text, &top) || m.fromTag().empty(), "no answer keys in legal text");
            via_t osip_top = m.via();
            if (!top.host.empty())
                check(osip_top.branch == top.branch && osip_top.host == top.host && osip_top.port == top.port,
                      "top Via read otherwise");
            std::string printed = m.toString();
            // a line ended by LF alone leaves ended by CRLF; the rest as it came
            auto bare_lf = [](std::string_view t, size_t end) {
                for (size_t i = 0; i < end && i < t.size(); ++i)
                    if (t[i] == '\n' && (i == 0 || t[i - 1] != '\r'))
                        return true;
                return false;
            };
            size_t printed_head = printed.find("\r\n\r\n");
            check(printed_head != std::string::npos && !bare_lf(printed, printed_head), "a line printed without CR");
            bool plain = scanned.find("\r\n\r\n") != std::string_view::npos &&
                         scanned.find("\r\n\r\n") + 4 + m.text()->body().size() == scanned.size() &&
                         text.find(header_kind_t::content_length) >= 0 && !bare_lf(scanned, scanned.find("\r\n\r\n"));
            if (plain && printed != scanned)
                fprintf(stderr, "sip_fuzz: came\n%.*s\nprinted\n%s\n", int(scanned.size()), scanned.data(),
                        printed.c_str());
            check(!plain || printed == scanned, "what came in prints otherwise");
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
