// A name-addr or addr-spec with header parameters: From, To, Contact, Route,
// Record-Route, and the ones osip keeps as generic headers (P-Asserted-Identity,
// Remote-Party-ID, P-Preferred-Identity, Path, Refer-To).
#pragma once

#include <string>
#include <utility>

#include <osipparser2/osip_message.h>

#include "sip/core/uri.h"

namespace sipcore {

class NameAddr {
public:
    NameAddr() = default;
    explicit NameAddr(osip_from_t* owned) : f(owned) {}
    ~NameAddr();
    NameAddr(const NameAddr& o);
    NameAddr& operator=(const NameAddr& o);
    NameAddr(NameAddr&& o) noexcept : f(std::exchange(o.f, nullptr)) {}
    NameAddr& operator=(NameAddr&& o) noexcept;

    // Invalid NameAddr on a parse error.
    static NameAddr parse(const std::string& text);
    // From an osip header of the from/to/contact/route family (cloned).
    static NameAddr copyOf(const osip_from_t* h);

    bool valid() const { return f != nullptr; }
    explicit operator bool() const { return valid(); }
    osip_from_t* raw() const { return f; }
    osip_from_t* release() { return std::exchange(f, nullptr); }

    std::string toString() const;
    std::string displayName() const;  // as written, quotes kept
    void setDisplayName(const std::string& name);
    Uri uri() const;  // a copy
    UriInPlace uriInPlace() const { return UriInPlace(f ? f->url : nullptr); }
    void setUri(const Uri& uri);

    bool hasParam(const std::string& name) const;
    std::string param(const std::string& name) const;
    void setParam(const std::string& name, const std::string& value);
    void removeParam(const std::string& name);
    std::string tag() const { return param("tag"); }

private:
    osip_from_t* f = nullptr;
};

using NameAddrInPlace = InPlace<NameAddr, osip_from_t>;

// The display-name part of a name-addr for a name given as text: the name in
// double quotes, backslash and double quote escaped, then a blank. Control
// characters are dropped, since a quoted string holds none and a name taken
// from another protocol may carry any byte; a name with nothing else left
// has no part (empty).
std::string display_name_part(const std::string& name);

// Whether what osip read prints as text that reads back the same; parsers
// of name-addrs keep only such (osip reads more than it can print again).
bool params_print_back(const osip_list_t* params);
bool name_addr_prints_back(const osip_from_t* name_addr);

}  // namespace sipcore
