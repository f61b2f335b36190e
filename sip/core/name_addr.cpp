#include "sip/core/name_addr.h"

#include <cstring>
#include <strings.h>

#include <osipparser2/osip_port.h>

#include "sip/core/osip_print.h"

namespace sipcore {

NameAddr::~NameAddr()
{
    if (f)
        osip_from_free(f);
}

NameAddr::NameAddr(const NameAddr& o)
{
    if (o.f)
        osip_from_clone(o.f, &f);
}

NameAddr& NameAddr::operator=(const NameAddr& o)
{
    if (this != &o) {
        NameAddr copy(o);
        std::swap(f, copy.f);
    }
    return *this;
}

NameAddr& NameAddr::operator=(NameAddr&& o) noexcept
{
    if (this != &o) {
        if (f)
            osip_from_free(f);
        f = std::exchange(o.f, nullptr);
    }
    return *this;
}

// osip trims the blanks around a port or a parameter value and prints what is
// left: "<sip:a@h: >" comes back as "<sip:a@h:>", which neither osip nor a
// peer reads. Such values are refused at intake, so no answer and no request
// of a dialog ever carries them. Nor a name that is no token: ">ag" of
// "<sip:a@b;>ag=3" grows by ";>" each time it is printed and read.
bool params_print_back(const osip_list_t* params)
{
    for (const __node_t* n = params->node; n; n = n->next) {
        auto* p = static_cast<const osip_generic_param_t*>(n->element);
        if (!p || !p->gname || !sip_token(p->gname) || (p->gvalue && !*p->gvalue))
            return false;
    }
    return true;
}

namespace {

// A name-addr prints its URI between angle brackets, where osip reads none
// shorter than "sip:ab"; without them it reads "sip:a" or "th:$5".
bool uri_reads_in_brackets(const osip_uri_t* u)
{
    auto length = [](const char* s) { return s ? strlen(s) : 0; };
    size_t n = length(u->scheme) + 1 + length(u->string) + length(u->username) + length(u->host) + length(u->port);
    return n >= 6 || osip_list_size(&u->url_params) > 0 || osip_list_size(&u->url_headers) > 0;
}

// The header's parameters as printed pass the escape check the next hop
// makes of its text: a quote osip did not read as one (")"<sip:b>;x=%") hid
// a bad escape from our check of the text as it came.
bool header_params_sound(const osip_list_t* params)
{
    if (!params_print_back(params))
        return false;
    for (const __node_t* n = params->node; n; n = n->next) {
        auto* p = static_cast<const osip_generic_param_t*>(n->element);
        if (!uri_escapes_sound(p->gname, strlen(p->gname), true) ||
            (p->gvalue && !uri_escapes_sound(p->gvalue, strlen(p->gvalue), true)))
            return false;
        // a value osip read over a comma or a bracket ("60.3:5080>,<sip:b>")
        // reads back as two headers; a quoted string may hold them
        if (p->gvalue && p->gvalue[0] != '"' && strpbrk(p->gvalue, ",<>"))
            return false;
    }
    return true;
}

}  // namespace

bool name_addr_prints_back(const osip_from_t* f)
{
    const osip_uri_t* u = f->url;
    if (!u)
        return header_params_sound(&f->gen_params);
    if (u->host && !uri_host_sound(u->host))
        return false;
    // a URI of another scheme is kept as text, and printed between angle
    // brackets: with a blank or a bracket in it, that no longer reads back
    if (u->string && (!*u->string || strpbrk(u->string, " \t\r\n<>")))
        return false;
    if (u->port && port_number(u->port) < 0)
        return false;
    // a URI parameter osip read without a name ("; >") prints as a bare ';'
    // that it then does not read back
    for (const __node_t* n = u->url_params.node; n; n = n->next) {
        auto* p = static_cast<const osip_uri_param_t*>(n->element);
        if (!p || !p->gname || !*p->gname)
            return false;
    }
    return uri_reads_in_brackets(u) && header_params_sound(&f->gen_params);
}

std::string display_name_part(const std::string& name)
{
    std::string quoted;
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7F)
            continue;
        if (c == '\\' || c == '"')
            quoted += '\\';
        quoted += static_cast<char>(c);
    }
    return quoted.empty() ? quoted : "\"" + quoted + "\" ";
}

NameAddr NameAddr::parse(const std::string& text)
{
    parser_ready();
    osip_from_t* p = nullptr;
    if (osip_from_init(&p) != 0)
        return {};
    if (text.empty() || !uri_escapes_sound(text.data(), text.size(), true) || osip_from_parse(p, text.c_str()) != 0 ||
        !p->url || !name_addr_prints_back(p)) {
        osip_from_free(p);
        return {};
    }
    return NameAddr(p);
}

NameAddr NameAddr::copyOf(const osip_from_t* h)
{
    osip_from_t* c = nullptr;
    if (!h || osip_from_clone(h, &c) != 0)
        return {};
    return NameAddr(c);
}

std::string NameAddr::toString() const
{
    std::string r;
    if (print_name_addr(r, f))
        return r;
    char* s = nullptr;
    if (!f || osip_from_to_str(f, &s) != 0 || !s)
        return {};
    r = s;
    osip_free(s);
    return r;
}

std::string NameAddr::displayName() const { return f && f->displayname ? f->displayname : ""; }

void NameAddr::setDisplayName(const std::string& name)
{
    if (!f)
        return;
    osip_free(f->displayname);
    f->displayname = name.empty() ? nullptr : osip_strdup(name.c_str());
}

Uri NameAddr::uri() const
{
    osip_uri_t* c = nullptr;
    if (!f || !f->url || osip_uri_clone(f->url, &c) != 0)
        return {};
    return Uri(c);
}

void NameAddr::setUri(const Uri& uri)
{
    if (!f)
        osip_from_init(&f);
    if (f->url)
        osip_uri_free(f->url);
    Uri copy(uri);
    f->url = copy.release();
}

bool NameAddr::hasParam(const std::string& name) const
{
    osip_generic_param_t* p = nullptr;
    return f && osip_generic_param_get_byname(&f->gen_params, const_cast<char*>(name.c_str()), &p) == 0 && p;
}

std::string NameAddr::param(const std::string& name) const
{
    osip_generic_param_t* p = nullptr;
    if (!f || osip_generic_param_get_byname(&f->gen_params, const_cast<char*>(name.c_str()), &p) != 0 || !p ||
        !p->gvalue)
        return {};
    return p->gvalue;
}

void NameAddr::removeParam(const std::string& name)
{
    if (!f)
        return;
    for (int i = 0; i < osip_list_size(&f->gen_params);) {
        auto* p = static_cast<osip_generic_param_t*>(osip_list_get(&f->gen_params, i));
        if (p->gname && strcasecmp(p->gname, name.c_str()) == 0) {
            osip_list_remove(&f->gen_params, i);
            osip_generic_param_free(p);
        } else {
            ++i;
        }
    }
}

void NameAddr::setParam(const std::string& name, const std::string& value)
{
    if (!f)
        return;
    removeParam(name);
    osip_generic_param_add(&f->gen_params, osip_strdup(name.c_str()), value.empty() ? nullptr : osip_strdup(value.c_str()));
}

}  // namespace sipcore
