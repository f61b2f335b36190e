// "genComm", the management page's settings command: each key present in
// the request reads or changes one thing, in a fixed order; changing keys
// need the right to change the gateway. The global settings it changed go
// to the main thread as one event, new TLS files restart the proxy.
#pragma once

#include <string>

#include "core/json_value.h"

void cmd_genComm(JsonValue& request, JsonValue& response);

// What one request's keys share.
struct GenCommRequest {
    JsonValue& request;
    JsonValue& response;
    bool settingsChanged = false;   // the global settings are posted at the end
    bool tlsChanged = false;        // the proxy restarts at the end
    const std::string* newCert = nullptr;   // "sslcert" waiting for its key
};

// A key's work, given the key and its value; false when it set "error",
// which ends the command with what the earlier keys did.
using gen_comm_key_t = bool (*)(GenCommRequest& r, const std::string& key, const JsonValue& value);

struct GenCommKey {
    const char* name;
    bool changes;   // needs the right to change the gateway
    gen_comm_key_t run;
};

// The keys in the order they are carried out.
extern const GenCommKey genCommKeys[];
extern const size_t genCommKeyCount;

// The certificate information of "certinfo" for a PEM text: a hash, or the
// string "нет сертификата" when it holds no certificate.
JsonValue certificate_info(const std::string& pem);
// Whether the text of a TLS key ("sslcert", "sslkey", "cafile") holds what
// that file must.
bool tls_text_valid(const std::string& key, const std::string& text);
// Whether a PEM private key (plain or sealed with the gateway's pass phrase)
// belongs to a PEM certificate: 1 it does, 0 it does not, -1 when the text
// holds no certificate to pair it with.
int tls_key_matches(const std::string& cert_pem, const std::string& key_pem);
