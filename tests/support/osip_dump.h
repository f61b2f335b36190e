// Everything an osip_message_t holds, as text: the start line, each typed
// header and field as osip's own printer gives it (which shows a value
// left NULL or empty, a parameter without value, a display name kept with
// or without quotes), the generic headers as stored, each body's bytes,
// and the internal state osip leaves. Two messages with the same dump are
// the same to every caller and print the same.
#pragma once

#include <string>

#include <osipparser2/osip_message.h>
#include <osipparser2/osip_parser.h>
#include <osipparser2/osip_port.h>

#include "sip/core/uri.h"

namespace osip_dump {

// Writes one "what: value" line. A NULL pointer gives "(none)". If the printer fails or hands back
// no string, the line is "(unprintable rc)" with its return code, so a value osip cannot print
// still shows up in the dump instead of being skipped. The string the printer hands back is
// released with osip_free after it has been copied into out.
template <typename T>
void put(std::string& out, const char* what, const T* v, int (*to_str)(const T*, char**))
{
    out += what;
    out += ": ";
    if (!v) {
        out += "(none)\n";
        return;
    }
    char* s = nullptr;
    int rc = to_str(v, &s);
    out += rc == 0 && s ? s : "(unprintable " + std::to_string(rc) + ")";
    out += "\n";
    osip_free(s);
}

// Gives one line per list element, in list order, each passed through put, so an element stored as
// NULL shows as "(none)". An empty list adds no line at all.
template <typename T>
void put_list(std::string& out, const char* what, const osip_list_t* l, int (*to_str)(const T*, char**))
{
    for (int i = 0; i < osip_list_size(l); ++i)
        put(out, what, static_cast<const T*>(osip_list_get(l, i)), to_str);
}

// The fields always come out in this fixed order, so two dumps can be compared line by line. z
// turns a NULL string into "(null)", which keeps NULL apart from "": a missing reason phrase
// prints "reason (null)" and an empty one prints "reason ".
inline std::string dump(const osip_message_t* m)
{
    if (!m)
        return "(no message)";
    auto z = [](const char* s) { return std::string(s ? s : "(null)"); };
    std::string out = "version " + z(m->sip_version) + " method " + z(m->sip_method) + " status " +
                      std::to_string(m->status_code) + " reason " + z(m->reason_phrase) + "\n";
    put(out, "uri", m->req_uri, osip_uri_to_str);
    put_list<osip_accept_t>(out, "accept", &m->accepts, osip_accept_to_str);
    put_list<osip_accept_encoding_t>(out, "accept-encoding", &m->accept_encodings, osip_accept_encoding_to_str);
    put_list<osip_accept_language_t>(out, "accept-language", &m->accept_languages, osip_accept_language_to_str);
    // Alert-Info and Error-Info are printed with the Call-Info printer, Mime-Version with the
    // Content-Length printer, and Proxy-Authenticate with the WWW-Authenticate printer, because
    // osip gives each pair one shared layout.
    put_list<osip_alert_info_t>(out, "alert-info", &m->alert_infos, osip_call_info_to_str);
    put_list<osip_allow_t>(out, "allow", &m->allows, osip_allow_to_str);
    put_list<osip_authentication_info_t>(out, "authentication-info", &m->authentication_infos,
                                         osip_authentication_info_to_str);
    put_list<osip_authorization_t>(out, "authorization", &m->authorizations, osip_authorization_to_str);
    put(out, "call-id", m->call_id, osip_call_id_to_str);
    put_list<osip_call_info_t>(out, "call-info", &m->call_infos, osip_call_info_to_str);
    put_list<osip_contact_t>(out, "contact", &m->contacts, osip_contact_to_str);
    put_list<osip_content_encoding_t>(out, "content-encoding", &m->content_encodings,
                                      osip_content_encoding_to_str);
    put(out, "content-length", m->content_length, osip_content_length_to_str);
    put(out, "content-type", m->content_type, osip_content_type_to_str);
    put(out, "cseq", m->cseq, osip_cseq_to_str);
    put_list<osip_error_info_t>(out, "error-info", &m->error_infos, osip_call_info_to_str);
    put(out, "from", m->from, osip_from_to_str);
    put(out, "mime-version", m->mime_version, osip_content_length_to_str);
    put_list<osip_proxy_authenticate_t>(out, "proxy-authenticate", &m->proxy_authenticates,
                                        osip_www_authenticate_to_str);
    put_list<osip_proxy_authentication_info_t>(out, "proxy-authentication-info",
                                               &m->proxy_authentication_infos, osip_authentication_info_to_str);
    put_list<osip_proxy_authorization_t>(out, "proxy-authorization", &m->proxy_authorizations,
                                         osip_authorization_to_str);
    put_list<osip_record_route_t>(out, "record-route", &m->record_routes, osip_record_route_to_str);
    put_list<osip_route_t>(out, "route", &m->routes, osip_route_to_str);
    put(out, "to", m->to, osip_to_to_str);
    put_list<osip_via_t>(out, "via", &m->vias, osip_via_to_str);
    put_list<osip_www_authenticate_t>(out, "www-authenticate", &m->www_authenticates, osip_www_authenticate_to_str);
    // Generic headers are not run through a printer. Their name and value are shown as stored, in
    // brackets, so surrounding spaces and an empty value stay visible.
    for (int i = 0; i < osip_list_size(&m->headers); ++i) {
        const auto* h = static_cast<const osip_header_t*>(osip_list_get(&m->headers, i));
        out += "header [" + z(h->hname) + "] [" + z(h->hvalue) + "]\n";
    }
    for (int i = 0; i < osip_list_size(&m->bodies); ++i) {
        const auto* b = static_cast<const osip_body_t*>(osip_list_get(&m->bodies, i));
        // The body is copied by its length, not up to a NUL, so embedded zero bytes are kept. The
        // header count is -1 when the headers list pointer is NULL, which keeps it apart from an
        // empty list (0).
        out += "body " + std::to_string(b->length) + " [" + (b->body ? std::string(b->body, b->length) : "(null)") +
               "] headers " + std::to_string(b->headers ? osip_list_size(b->headers) : -1) + " type " +
               (b->content_type ? "set" : "(none)") + "\n";
    }
    // Shows the state osip leaves behind after parsing: message_property, and whether the raw
    // message text was kept.
    out += "property " + std::to_string(m->message_property) + " text " + (m->message ? "kept" : "(none)") + "\n";
    return out;
}

// What osip_message_parse alone makes of the text; "" when it refuses it.
inline std::string osip_alone(const std::string& text)
{
    // Sets up the parser before the first parse. An empty text returns "" before any message is
    // allocated, and a refused parse also gives "". The message is freed on both the success and
    // the failure path.
    sipcore::parser_ready();
    osip_message_t* m = nullptr;
    if (text.empty() || osip_message_init(&m) != 0)
        return "";
    std::string out = osip_message_parse(m, text.c_str(), text.size()) == 0 ? dump(m) : "";
    osip_message_free(m);
    return out;
}

}  // namespace osip_dump
