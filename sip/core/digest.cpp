/*
 * Builds and checks HTTP digest authentication over MD5. On the client side it parses a WWW- or
 * Proxy-Authenticate challenge and adds the matching Authorization header to a request. On the
 * server side it reads the answers osip parsed from a request, recomputes the expected response
 * from HA1 and compares it. Both sides share one parameter scanner, for_each_digest_param, which
 * feeds key/value pairs to a callback that fills either a map or the response fields. NonceMaker
 * issues nonces stamped with the current second and signed with HMAC-SHA256, caching recent MACs
 * under a mutex so its const methods can be shared between threads.
 */
#include "sip/core/digest.h"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <strings.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "core/log.h"

namespace sipcore {

namespace {

// Lower-case hex, two digits per byte, high nibble first: the byte 0xa5 becomes "a5", so a 16-byte
// MD5 gives 32 characters.
std::string hex(const unsigned char* d, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string r(2 * n, '0');
    for (size_t i = 0; i < n; ++i) {
        r[2 * i] = digits[d[i] >> 4];
        r[2 * i + 1] = digits[d[i] & 15];
    }
    return r;
}

// ASCII only, and inline: ctype's tolower is a call per character.
unsigned char lower(char c)
{
    auto b = static_cast<unsigned char>(c);
    return b >= 'A' && b <= 'Z' ? static_cast<unsigned char>(b | 0x20) : b;
}

// Lengths are compared first. Then every byte is visited whatever differs, ORing the differences,
// so the time taken depends only on the length. Letters compare case-insensitively, so "A5" equals
// "a5".
bool consttime_equal(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(lower(a[i]) ^ lower(b[i]));
    return diff == 0;
}

// The first token of a comma list, for qop="auth,auth-int".
bool list_has(const std::string& list, const std::string& token)
{
    // Walks every comma-separated token, trims spaces and tabs, and compares each one whole and
    // case-insensitively with token. In "auth-int, auth" the second token matches "auth", while
    // "auth-int" alone does not. An empty list gives one empty token, which matches nothing.
    size_t start = 0;
    while (start <= list.size()) {
        size_t end = list.find(',', start);
        if (end == std::string::npos)
            end = list.size();
        std::string t = list.substr(start, end - start);
        size_t b = t.find_first_not_of(" \t"), e = t.find_last_not_of(" \t");
        if (b != std::string::npos && strcasecmp(t.substr(b, e - b + 1).c_str(), token.c_str()) == 0)
            return true;
        start = end + 1;
    }
    return false;
}

// A quoted-string: `"` and `\` escaped so values taken from a challenge
// cannot end the string early or add parameters of their own.
std::string quoted(const std::string& s)
{
    // Each quote or backslash gets a backslash before it: a"b becomes "a\"b".
    std::string r = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\')
            r += '\\';
        r += c;
    }
    r += '"';
    return r;
}

// Fetched once: EVP_md5() makes every digest look the algorithm up again.
const EVP_MD* md5_algorithm()
{
    // The static is initialised once, thread-safely, by the language. A failed fetch leaves md
    // null, and every call then falls back to EVP_md5().
    static EVP_MD* md = EVP_MD_fetch(nullptr, "MD5", nullptr);
    return md ? md : EVP_md5();
}

}  // namespace

std::string md5_hex(const std::string& data)
{
    // A context kept per thread: EVP_Digest makes and frees one for every digest.
    thread_local std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    // EVP_DigestInit_ex2 resets the thread's context on each call, so a failed digest does not
    // carry into the next one. On any failure an empty string comes back instead of hex.
    if (!ctx || EVP_DigestInit_ex2(ctx.get(), md5_algorithm(), nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1 || EVP_DigestFinal_ex(ctx.get(), d, &n) != 1) {
        LOG(LOGF_GENERAL, 3, "MD5 digest failed");
        return {};
    }
    return hex(d, n);
}

std::string digest_ha1(const std::string& user, const std::string& realm, const std::string& password)
{
    // Plain concatenation with colons: user "u", realm "r" and password "p" hash the text "u:r:p".
    return md5_hex(user + ":" + realm + ":" + password);
}

namespace {

// Calls fn(key, value) for each parameter of a "Digest k=v, k=\"v\", ..."
// list, keys in lower case and values unquoted; <0 when it does not parse.
template <typename F>
int for_each_digest_param(const std::string& v, F&& fn)
{
    // After leading blanks the scheme must be "Digest" in any case, followed by a space, a tab or
    // the end. "DigestX a=b" and "Basic ..." both give -1, while a bare "Digest" gives 0 with no
    // parameters.
    size_t i = v.find_first_not_of(" \t");
    if (i == std::string::npos || v.size() - i < 6 || strncasecmp(v.c_str() + i, "Digest", 6) != 0)
        return -1;
    i += 6;
    if (i < v.size() && v[i] != ' ' && v[i] != '\t')
        return -1;
    std::string key, value;
    while (i < v.size()) {
        // Commas, blanks and line breaks between parameters are all skipped, so empty list entries
        // such as ",," are tolerated.
        while (i < v.size() && (v[i] == ' ' || v[i] == '\t' || v[i] == ',' || v[i] == '\r' || v[i] == '\n'))
            ++i;
        if (i >= v.size())
            break;
        size_t k = i;
        while (i < v.size() && v[i] != '=' && v[i] != ',' && v[i] != ' ' && v[i] != '\t')
            ++i;
        key.assign(v, k, i - k);
        for (auto& c : key)
            c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        while (i < v.size() && (v[i] == ' ' || v[i] == '\t'))
            ++i;
        // After optional blanks a key must be followed by '='. A bare flag such as "stale" with no
        // value fails the whole list.
        if (key.empty() || i >= v.size() || v[i] != '=')
            return -1;
        ++i;
        while (i < v.size() && (v[i] == ' ' || v[i] == '\t'))
            ++i;
        value.clear();
        if (i < v.size() && v[i] == '"') {
            ++i;
            bool closed = false;
            while (i < v.size()) {
                // Inside quotes a backslash takes the next character literally. Text that ends
                // before the closing quote gives -1.
                if (v[i] == '\\' && i + 1 < v.size()) {
                    value += v[i + 1];
                    i += 2;
                } else if (v[i] == '"') {
                    ++i;
                    closed = true;
                    break;
                } else {
                    value += v[i++];
                }
            }
            if (!closed)
                return -1;
        } else {
            // An unquoted value ends at a comma or a blank. An empty one, as in "a=,b=1", is
            // passed on as empty.
            size_t s = i;
            while (i < v.size() && v[i] != ',' && v[i] != ' ' && v[i] != '\t')
                ++i;
            value.assign(v, s, i - s);
        }
        // The callback runs once per pair in order, so a repeated key is seen twice and both
        // callers keep the last value.
        fn(key, value);
    }
    return 0;
}

}  // namespace

int digest_parse_params(const std::string& v, std::map<std::string, std::string>* out)
{
    out->clear();
    // The map is cleared first, so on failure it may still hold the pairs read before the error.
    return for_each_digest_param(v, [out](const std::string& k, const std::string& value) { (*out)[k] = value; });
}

int digest_parse_challenge(const std::string& header_value, digest_challenge_t* out)
{
    std::map<std::string, std::string> p;
    // Reading with operator[] inserts an empty entry for any absent key, so missing parameters
    // come out as empty strings. Only the nonce is required.
    if (digest_parse_params(header_value, &p) != 0 || p["nonce"].empty())
        return -1;
    out->realm = p["realm"];
    out->nonce = p["nonce"];
    out->opaque = p["opaque"];
    out->algorithm = p["algorithm"];
    out->qop = p["qop"];
    out->stale = strcasecmp(p["stale"].c_str(), "true") == 0;
    // The fields are filled before this check, so a -2 still leaves the parsed challenge in out.
    // digest_answer treats -2 like a parse failure and tries the next challenge.
    if (!out->algorithm.empty() && strcasecmp(out->algorithm.c_str(), "MD5") != 0)
        return -2;
    return 0;
}

std::string digest_authorization(const digest_challenge_t& c, const digest_credentials_t& cred,
                                 const std::string& method, const std::string& uri, unsigned nc,
                                 const std::string& cnonce)
{
    // A stored HA1 takes precedence: when ha1 is set, the password is not used.
    std::string ha1 = cred.ha1.empty() ? digest_ha1(cred.username, c.realm, cred.password) : cred.ha1;
    std::string ha2 = md5_hex(method + ":" + uri);
    bool auth = list_has(c.qop, "auth");
    char ncs[16];
    // nc goes out as eight lower-case hex digits: 1 becomes "00000001" and 255 becomes "000000ff".
    snprintf(ncs, sizeof ncs, "%08x", nc);
    // With qop=auth the response is MD5(HA1:nonce:nc:cnonce:auth:HA2). Otherwise the RFC 2069 form
    // MD5(HA1:nonce:HA2) is used, and cnonce and nc are left out of the header.
    std::string response = auth ? md5_hex(ha1 + ":" + c.nonce + ":" + ncs + ":" + cnonce + ":auth:" + ha2)
                                : md5_hex(ha1 + ":" + c.nonce + ":" + ha2);
    // The response is hex and needs no escaping. Every value taken from the challenge or the
    // caller goes through quoted().
    std::string v = "Digest username=" + quoted(cred.username) + ", realm=" + quoted(c.realm) +
                    ", nonce=" + quoted(c.nonce) + ", uri=" + quoted(uri) + ", response=\"" + response +
                    "\", algorithm=MD5";
    if (auth)
        v += ", cnonce=" + quoted(cnonce) + ", nc=" + ncs + ", qop=auth";
    if (!c.opaque.empty())
        v += ", opaque=" + quoted(c.opaque);
    return v;
}

int digest_answer(Message& request, const Message& challenge_response, const digest_credentials_t& credentials,
                  unsigned nc, const std::string& cnonce)
{
    int code = challenge_response.statusCode();
    if (code != 401 && code != 407)
        return -1;
    const char* in = code == 401 ? "WWW-Authenticate" : "Proxy-Authenticate";
    const char* outname = code == 401 ? "Authorization" : "Proxy-Authorization";
    // Challenges are tried in header order, and the first that parses with MD5 or no algorithm is
    // answered. Any existing header of the same name is removed first, so a retry replaces the
    // earlier answer instead of adding a second one. The result is -2 only when adding the header
    // fails.
    for (const auto& v : challenge_response.headers(in)) {
        digest_challenge_t c;
        if (digest_parse_challenge(v, &c) != 0)
            continue;
        std::string value = digest_authorization(c, credentials, std::string(request.method()),
                                                 request.requestUri().toString(), nc, cnonce);
        request.removeHeader(outname);
        return request.addHeader(outname, value) == 0 ? 0 : -2;
    }
    return -1;
}

bool digest_uri_matches(const digest_response_t& response, std::string_view request_uri)
{
    return uri_text_equivalent(response.uri, request_uri);
}

int digest_parse_response(const std::string& header_value, digest_response_t* out)
{
    *out = digest_response_t();
    // Straight into the fields: an answer is parsed for every authenticated request.
    int rc = for_each_digest_param(header_value, [out](const std::string& k, const std::string& value) {
        // The scanner never passes an empty key, so reading k[0] is sound. Keys not listed here
        // are ignored.
        std::string* field = nullptr;
        switch (k[0]) {
        case 'a': field = k == "algorithm" ? &out->algorithm : nullptr; break;
        case 'c': field = k == "cnonce" ? &out->cnonce : nullptr; break;
        case 'n': field = k == "nonce" ? &out->nonce : k == "nc" ? &out->nc : nullptr; break;
        case 'o': field = k == "opaque" ? &out->opaque : nullptr; break;
        case 'q': field = k == "qop" ? &out->qop : nullptr; break;
        case 'r': field = k == "realm" ? &out->realm : k == "response" ? &out->response : nullptr; break;
        case 'u': field = k == "username" ? &out->username : k == "uri" ? &out->uri : nullptr; break;
        default: break;
        }
        if (field)
            *field = value;
    });
    // These four fields are required; the others may be empty.
    if (rc != 0 || out->username.empty() || out->nonce.empty() || out->uri.empty() || out->response.empty())
        return -1;
    return 0;
}

namespace {

// A value osip kept as it came, quotes and escapes included, as the text
// parser reads it: one quoted-string or one token; false for anything else.
bool read_value(const char* raw, std::string* out)
{
    // A null field means the parameter was absent. It reads as empty and is accepted here, leaving
    // the check to the caller.
    out->clear();
    if (!raw)
        return true;
    const char* p = raw;
    if (*p != '"') {
        // An unquoted value must be a single token: any comma, space or tab in it fails, as "a b"
        // would.
        size_t n = strcspn(p, ", \t");
        if (p[n] != '\0')
            return false;
        out->assign(p, n);
        return true;
    }
    for (++p;;) {
        size_t n = strcspn(p, "\\\"");
        out->append(p, n);
        p += n;
        if (*p == '"')
            return p[1 + strspn(p + 1, " \t")] == '\0';
        // Reaching the end, or a backslash as the last character, means the string was never
        // closed.
        if (*p == '\0' || p[1] == '\0')
            return false;  // not closed
        *out += p[1];
        p += 2;
    }
}

int read_response(const osip_authorization_t& a, digest_response_t* out)
{
    *out = digest_response_t();
    // A scheme other than Digest is rejected before any field is read.
    if (!a.auth_type || strcasecmp(a.auth_type, "Digest") != 0)
        return -1;
    struct {
        const char* raw;
        std::string* field;
    } fields[] = {{a.username, &out->username}, {a.realm, &out->realm},         {a.nonce, &out->nonce},
                  {a.uri, &out->uri},           {a.response, &out->response},   {a.algorithm, &out->algorithm},
                  {a.cnonce, &out->cnonce},     {a.opaque, &out->opaque},       {a.message_qop, &out->qop},
                  {a.nonce_count, &out->nc}};
    // All ten fields are read the same way, and one malformed field rejects the whole answer.
    for (const auto& f : fields)
        if (!read_value(f.raw, f.field))
            return -1;
    if (out->username.empty() || out->nonce.empty() || out->uri.empty() || out->response.empty())
        return -1;
    return 0;
}

}  // namespace

bool digest_find_response(const Message& request, bool proxy, digest_response_t* out,
                          const std::function<bool(const digest_response_t&)>& take)
{
    // A message with no parsed osip form has no answers to read.
    osip_message_t* m = request.raw();
    if (!m)
        return false;
    osip_list_t* list = proxy ? &m->proxy_authorizations : &m->authorizations;
    osip_list_iterator_t it;
    // Each entry read overwrites out, so after a false return out holds whatever the last entry
    // left in it.
    for (void* e = osip_list_get_first(list, &it); e; e = osip_list_get_next(&it))
        if (read_response(*static_cast<const osip_authorization_t*>(e), out) == 0 && take(*out))
            return true;
    return false;
}

bool digest_verify(const digest_response_t& r, const std::string& method, const std::string& ha1,
                   const std::string* body)
{
    // An absent algorithm counts as MD5; anything else fails before any hashing is done.
    if (!r.algorithm.empty() && strcasecmp(r.algorithm.c_str(), "MD5") != 0)
        return false;
    std::string expected;
    // With no qop the RFC 2069 form is expected. With a qop, both cnonce and nc must be present,
    // and only auth and auth-int are accepted, auth-int only when the caller passes the body.
    if (r.qop.empty()) {
        expected = md5_hex(ha1 + ":" + r.nonce + ":" + md5_hex(method + ":" + r.uri));
    } else if (r.cnonce.empty() || r.nc.empty()) {
        return false;
    } else if (strcasecmp(r.qop.c_str(), "auth") == 0) {
        expected = md5_hex(ha1 + ":" + r.nonce + ":" + r.nc + ":" + r.cnonce + ":auth:" + md5_hex(method + ":" + r.uri));
    } else if (strcasecmp(r.qop.c_str(), "auth-int") == 0 && body) {
        // the body is signed too: HA2 = MD5(method:uri:MD5(body))
        std::string ha2 = md5_hex(method + ":" + r.uri + ":" + md5_hex(*body));
        expected = md5_hex(ha1 + ":" + r.nonce + ":" + r.nc + ":" + r.cnonce + ":auth-int:" + ha2);
    } else {
        return false;
    }
    // When hashing succeeds, expected is 32 hex characters, so a response of any other length
    // fails at once.
    return consttime_equal(expected, r.response);
}

NonceMaker::NonceMaker(const std::string& secret_in, int lifetime_s, clock_t_ clock)
    : secret(secret_in), lifetime(lifetime_s), now(std::move(clock))
{
    // Without a secret, a random 32-byte key is drawn and its 64-character hex form is used. Each
    // such object then has its own key, and its nonces check as Invalid on any other object.
    if (secret.empty()) {
        unsigned char key[32];
        if (RAND_bytes(key, sizeof key) != 1)
            LOG(LOGF_GENERAL, 3, "RAND_bytes failed; nonce key is weak");
        secret = hex(key, sizeof key);
    }
    // The default clock is wall-clock seconds since the Unix epoch, the unit that make and check
    // expect.
    if (!now)
        now = [] {
            return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                            std::chrono::system_clock::now().time_since_epoch())
                                            .count());
        };
}

std::string NonceMaker::keyed(const std::string& stamp) const
{
    // The MAC cache is mutable state reached from const methods, so the lock lets several threads
    // call make and check at once.
    std::lock_guard<std::mutex> g(macs_lock);
    // An empty MAC marks a slot that was never filled. A hit returns the stored MAC without
    // running HMAC.
    for (const auto& m : macs)
        if (!m.mac.empty() && m.stamp == stamp)
            return m.mac;
    unsigned char out[EVP_MAX_MD_SIZE];
    size_t n = 0;
    // HMAC-SHA256 gives 32 bytes, so the MAC part of a nonce is 64 hex characters. On failure an
    // empty string is returned and nothing is cached.
    if (!EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, secret.data(), secret.size(),
                   reinterpret_cast<const unsigned char*>(stamp.data()), stamp.size(), out, sizeof out, &n))
        return {};
    // The four slots are reused round-robin. A stamp stays cached until four other stamps have
    // been keyed after it, so a challenge and its answer usually share one HMAC.
    mac_t& slot = macs[macs_next++ % std::size(macs)];
    slot.stamp = stamp;
    slot.mac = hex(out, n);
    return slot.mac;
}

std::string NonceMaker::make() const
{
    char stamp[32];
    // The stamp is lower-case hex without leading zeros: second 4096 gives the nonce "1000.<64 hex
    // digits>".
    snprintf(stamp, sizeof stamp, "%llx", static_cast<unsigned long long>(now()));
    return std::string(stamp) + "." + keyed(stamp);
}

NonceMaker::Check NonceMaker::check(const std::string& nonce) const
{
    size_t dot = nonce.find('.');
    // The stamp before the dot must be 1 to 16 characters, enough for any 64-bit value, and use
    // only lower-case hex digits, the form make writes.
    if (dot == std::string::npos || dot == 0 || dot > 16)
        return Check::Invalid;
    std::string stamp = nonce.substr(0, dot);
    if (stamp.find_first_not_of("0123456789abcdef") != std::string::npos)
        return Check::Invalid;
    // The MAC is checked before the age, so a forged nonce is reported as Invalid, never as Stale.
    std::string mac = keyed(stamp);
    if (mac.empty() || !consttime_equal(mac, nonce.substr(dot + 1)))
        return Check::Invalid;
    int64_t t = static_cast<int64_t>(strtoull(stamp.c_str(), nullptr, 16));
    // An age outside 0..lifetime is Stale. With lifetime 3000, a stamp t checked at t+3000 is
    // Valid, while at t+3001 or t-1 it is Stale.
    int64_t age = now() - t;
    if (age < 0 || age > lifetime)
        return Check::Stale;
    return Check::Valid;
}

}  // namespace sipcore
