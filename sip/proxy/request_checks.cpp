/*
 * Supports the checks a proxy makes before processing a request: required headers, the
 * Max-Forwards value, Proxy-Require tags it does not support, and loops. loop_hash condenses the
 * fields that identify a request as received into 16 hex digits, which become part of the proxy's
 * branch ids. is_loop recomputes that hash for each of our Vias against the Via below it, so a
 * request that returns unchanged is recognised. Call-ID and Max-Forwards are read straight from
 * osip's structures instead of through built copies.
 */
#include "sip/proxy/request_checks.h"

#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <strings.h>

namespace sipproxy {

bool has_mandatory_headers(const sipcore::Message& r)
{
    // a Call-ID callId() would print as ""
    const osip_call_id_t* id = r ? r.raw()->call_id : nullptr;
    // An empty Call-ID number counts only when a host follows, which prints as "@host".
    bool call_id = id && id->number && (id->number[0] || id->host);
    return r.viaCount() > 0 && r.fromInPlace() && r.toInPlace() && call_id && r.hasCseq() &&
           !r.cseqMethod().empty();
}

// Only the first Max-Forwards header counts, matched case-insensitively. For example, " 0068 "
// gives 68, while "256", "7a" and a blank value each give -1. An absent header gives
// default_value.
int max_forwards_of(const sipcore::Message& r, int default_value)
{
    // read where it is: the proxy asks for it several times a request
    const osip_header_t* h = nullptr;
    if (r.raw())
        for (const __node_t* n = r.raw()->headers.node; n && !h; n = n->next) {
            const auto* e = static_cast<const osip_header_t*>(n->element);
            if (e && e->hname && strcasecmp(e->hname, "Max-Forwards") == 0)
                h = e;
        }
    if (!h)
        return default_value;
    const char* v = h->hvalue ? h->hvalue : "";
    size_t a = 0, b = strlen(v);
    while (a < b && isspace(static_cast<unsigned char>(v[a])))
        ++a;
    while (b > a && isspace(static_cast<unsigned char>(v[b - 1])))
        --b;
    if (a == b)
        return -1;
    // 1*DIGIT, leading zeros and all ("0068"), up to 255
    int n = 0;
    for (size_t i = a; i < b; ++i) {
        if (!isdigit(static_cast<unsigned char>(v[i])))
            return -1;
        n = n * 10 + (v[i] - '0');
        // The check after each digit keeps n at 255 or below, so long digit strings cannot
        // overflow.
        if (n > 255)
            return -1;
    }
    return n;
}

// Only spaces and tabs are trimmed. An all-blank string gives "".
static std::string trim(const std::string& s)
{
    size_t a = s.find_first_not_of(" \t"), b = s.find_last_not_of(" \t");
    return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

// Each header value is split on commas and empty tags are skipped. Tags are compared
// case-insensitively, and a repeated unsupported tag is reported each time. For example, "foo,
// ,Bar" with supported {"bar"} gives {"foo"}.
std::vector<std::string> unsupported_proxy_require(const sipcore::Message& r,
                                                   const std::vector<std::string>& supported)
{
    std::vector<std::string> out;
    for (const auto& value : r.headers("Proxy-Require")) {
        size_t start = 0;
        // Using <= lets a trailing comma yield an empty last piece that is skipped. For example,
        // "foo," ends at start 4 with an empty substr.
        while (start <= value.size()) {
            size_t comma = value.find(',', start);
            std::string tag = trim(value.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
            if (!tag.empty()) {
                bool ok = false;
                for (const auto& s : supported)
                    if (strcasecmp(s.c_str(), tag.c_str()) == 0)
                        ok = true;
                if (!ok)
                    out.push_back(tag);
            }
            if (comma == std::string::npos)
                break;
            start = comma + 1;
        }
    }
    return out;
}

std::string loop_hash(const sipcore::Message& r, const std::string& top_via)
{
    // FNV-1a 64: cheap, and only ever compared with our own values.
    uint64_t h = 1469598103934665603ULL;
    auto feed = [&h](std::string_view s) {
        for (unsigned char c : s) {
            h ^= c;
            h *= 1099511628211ULL;
        }
    };
    // end() closes each field with a separator byte, so ("ab","c") and ("a","bc") hash
    // differently.
    auto end = [&h] {
        h ^= 0xff;
        h *= 1099511628211ULL;
    };
    auto mix = [&](std::string_view s) {
        feed(s);
        end();
    };
    mix(r.requestUriInPlace()->toString());
    // the Call-ID as callId() prints it, without building it
    if (const osip_call_id_t* id = r ? r.raw()->call_id : nullptr; id && id->number) {
        feed(id->number);
        if (id->host) {
            feed("@");
            feed(id->host);
        }
    }
    // The Call-ID is fed in pieces and closed by a single end(), so it hashes like the printed
    // "number@host".
    end();
    mix(r.fromTag());
    mix(r.toTag());
    char cseq[16];
    mix(std::string_view(cseq, static_cast<size_t>(std::to_chars(cseq, cseq + sizeof cseq, r.cseq()).ptr - cseq)));
    mix(top_via);
    for (const auto& v : r.headers("Proxy-Require"))
        mix(v);
    for (const auto& v : r.headers("Proxy-Authorization"))
        mix(v);
    // Writes the 64-bit value as 16 lowercase hex digits, most significant first and zero-padded.
    std::string hex(16, '0');
    for (int i = 15; i >= 0; --i, h >>= 4)
        hex[static_cast<size_t>(i)] = "0123456789abcdef"[h & 15];
    return hex;
}

// The lowest Via is never tested, because a Via of ours is hashed against the one below it. That
// lower Via was on top when we forwarded the request.
bool is_loop(const sipcore::Message& r, const std::function<bool(const std::string&, int)>& is_ours)
{
    if (r.viaCount() < 2)
        return false;  // straight from its sender: nothing of ours in it
    std::vector<std::string> vias = r.headers("Via");
    for (size_t i = 0; i + 1 < vias.size(); ++i) {
        sipcore::via_t v = r.via(i);
        if (v.branch.rfind("z9hG4bK", 0) != 0 || !is_ours(v.host, v.port))
            continue;
        // Matching the prefix up to "." ignores the per-branch serial that startBranch appends.
        std::string expect = "z9hG4bK" + loop_hash(r, vias[i + 1]) + ".";
        if (v.branch.rfind(expect, 0) == 0)
            return true;
    }
    return false;
}

}  // namespace sipproxy
