/*
 * Carries out the management page's genComm command by walking a fixed table of request keys, each
 * bound to a handler that reads or changes one setting, TLS file or SSH key file. The handlers
 * share one GenCommRequest: they write into its response and raise settingsChanged or tlsChanged.
 * The certificate handler can also park its text in newCert for the key handler that runs after
 * it. TLS and SSH texts are written to files under the platform's /tmp/ssl and mirrored into
 * globalConfig while globalConfigMutex is held. Once the table is walked, the settings go to the
 * main thread in one event, and a TLS change restarts the proxy.
 */
#include "web/gen_comm.h"

#include <cstdio>
#include <mutex>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include "core/channel_event.h"
#include "mgmt/config_file.h"
#include "mgmt/global_config.h"
#include "platform/paths.h"
#include "proxy/repro_api.h"
#include "web/api.h"
#include "web/settings_keys.h"
#include "web/web_server.h"

namespace {

constexpr mode_t TLS_FILE_MODE = 0640;   // a private key among them

// Every TLS and SSH file lives under the platform's /tmp/ssl; for example "sslkey" maps to
// platform_path("/tmp/ssl/sslkey").
std::string tls_path(const std::string& key) { return platform_path("/tmp/ssl/" + key); }

X509* read_certificate(const std::string& pem)
{
    BIO* bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
    if (!bio)
        return nullptr;
    // Only the first certificate in the text is read; anything after it is ignored.
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    // A failed parse leaves errors on OpenSSL's per-thread queue; clearing them keeps later
    // OpenSSL calls on this thread from seeing stale errors.
    ERR_clear_error();
    return cert;
}

// What OpenSSL prints of a part of a certificate.
template <typename Print>
std::string printed(Print print)
{
    BIO* bio = BIO_new(BIO_s_mem());
    if (!bio)
        return "";
    print(bio);
    char* data = nullptr;
    // The memory BIO's data is not NUL-terminated, so the returned length bounds the copy.
    long n = BIO_get_mem_data(bio, &data);
    std::string out(data ? data : "", n > 0 ? size_t(n) : 0);
    BIO_free(bio);
    return out;
}

std::string name_text(const X509_NAME* name)
{
    if (!name)
        return "(unknown)";
    // Given no buffer, OpenSSL allocates the text itself, which OPENSSL_free releases below.
    char* text = X509_NAME_oneline(name, nullptr, 0);
    std::string out = text ? text : "(unknown)";
    OPENSSL_free(text);
    return out;
}

// A certificate and its key are written aside first and replace the old
// pair only once both are whole: a full disk or a failed write leaves the
// old pair, never a new certificate beside the old key. Under
// globalConfigMutex.
bool store_tls_pair(GenCommRequest& r, const std::string& cert, const std::string& key)
{
    // Both temporaries are written before either rename, so the old pair is replaced only after
    // both new files exist in full.
    const std::pair<const char*, const std::string*> files[] = {{"sslcert", &cert}, {"sslkey", &key}};
    auto fail = [&](const char* name) {
        for (const auto& f : files)
            unlink((tls_path(f.first) + ".new").c_str());
        r.response["error"].setString(std::string("cannot write /tmp/ssl/") + name);
        return false;
    };
    for (const auto& [name, text] : files)
        if (write_file_atomically(tls_path(name) + ".new", *text, TLS_FILE_MODE) < 0)
            return fail(name);
    // Renames in one directory take no space.
    for (const auto& f : files)
        if (rename((tls_path(f.first) + ".new").c_str(), tls_path(f.first).c_str()) < 0)
            return fail(f.first);
    // globalConfig changes only after both renames have succeeded.
    globalConfig["sslcert"].setString(cert);
    globalConfig["sslkey"].setString(key);
    r.tlsChanged = true;
    return true;
}

bool store_tls_file(GenCommRequest& r, const std::string& key, const JsonValue& value)
{
    // A non-string value is skipped without an error, so the command goes on with the next key.
    if (value.kind != JSON_STRING)
        return true;
    if (!tls_text_valid(key, value.text)) {
        const char* error = key == "sslcert"  ? "Ошибка загрузки сертификата платы"
                            : key == "sslkey" ? "Ошибка загрузки SSL ключа"
                                              : "Ошибка загрузки сертификатов CA";
        r.response["error"].setString(error);
        return false;
    }
    // A certificate with its key in the request waits for the key: the two
    // are stored as one pair or not at all.
    const JsonValue* pairKey = r.request.find("sslkey");
    // genCommKeys runs sslcert before sslkey, so this pointer is in place when the key's handler
    // runs. It points into the request, which outlives the command.
    if (key == "sslcert" && pairKey && pairKey->kind == JSON_STRING) {
        r.newCert = &value.text;
        return true;
    }
    // Under the lock: standalone entry stages the same files.
    std::lock_guard<std::recursive_mutex> lock(globalConfigMutex);
    if (key == "sslkey") {
        // A key serves with the request's certificate, else the one stored;
        // none stored yet, any key.
        std::string cert = r.newCert ? *r.newCert : read_whole_file(tls_path("sslcert"));
        // Only 0 refuses. The value -1, meaning no readable certificate is stored, lets any valid
        // key through.
        if (tls_key_matches(cert, value.text) == 0) {
            r.response["error"].setString("Ошибка загрузки SSL ключа: ключ не от сертификата платы");
            return false;
        }
        // With a waiting certificate the two are stored together; otherwise the key alone replaces
        // its file.
        if (r.newCert)
            return store_tls_pair(r, cert, value.text);
    }
    // Reached by a lone certificate, a CA file, or a key that matched the stored certificate; each
    // is written in place.
    if (write_file_atomically(tls_path(key), value.text, TLS_FILE_MODE) < 0) {
        r.response["error"].setString("cannot write /tmp/ssl/" + key);
        return false;
    }
    globalConfig[key].setString(value.text);
    r.tlsChanged = true;
    return true;
}

bool store_ssh_keys(GenCommRequest& r, const std::string&, const JsonValue& value)
{
    // A non-string value is reported in the response but does not end the command.
    if (value.kind != JSON_STRING) {
        r.response["sslcert"].setString("Incorrect data type");
        return true;
    }
    std::lock_guard<std::recursive_mutex> lock(globalConfigMutex);
    // Mode 0644, unlike the TLS files, since an authorized_keys file holds public keys only.
    if (write_file_atomically(tls_path("authorized_keys"), value.text, 0644) < 0) {
        r.response["error"].setString("cannot write /tmp/ssl/authorized_keys");
        return false;
    }
    globalConfig["authorized_keys"].setString(value.text);
    return true;
}

bool answer_ssh_keys(GenCommRequest& r, const std::string&, const JsonValue&)
{
    r.response["ssh_keys"].setString(read_whole_file(tls_path("authorized_keys")));
    return true;
}

bool answer_certinfo(GenCommRequest& r, const std::string&, const JsonValue&)
{
    r.response["certinfo"] = certificate_info(read_whole_file(tls_path("sslcert")));
    return true;
}

}  // namespace

// The table is walked top to bottom. So sslcert precedes sslkey for pairing, and getSettings
// answers before any settings key in the same request changes anything.
const GenCommKey genCommKeys[] = {
    {"sslcert", true, store_tls_file},
    {"sslkey", true, store_tls_file},
    {"cafile", true, store_tls_file},
    {"ssh_keys", true, store_ssh_keys},
    {"get_ssh_keys", false, answer_ssh_keys},
    {"certinfo", false, answer_certinfo},
    {"getSettings", false, settings_get},
    {"confFactory", true, settings_set},
    {"dvoMyNumber", true, settings_set},
    {"dvoCurrentTime", true, settings_set},
    {"tz", true, settings_set},
    {"dhcp", true, settings_set},
    {"flags", true, settings_set},
    {"dvoKeys", true, settings_set},
    {"dvoDNDon", true, settings_set},
    {"dvoDNDoff", true, settings_set},
    {"dvoDNDTMon", true, settings_set},
    {"dvoDNDTMoff", true, settings_set},
    {"dvoCWon", true, settings_set},
    {"dvoCWoff", true, settings_set},
    {"dvoFWon", true, settings_set},
    {"dvoFWoff", true, settings_set},
    {"dvoFWBon", true, settings_set},
    {"dvoFWBoff", true, settings_set},
    {"dvoFWNAon", true, settings_set},
    {"dvoFWNAoff", true, settings_set},
    {"dvoFWTMon", true, settings_set},
    {"dvoFWTMoff", true, settings_set},
    {"dvoPWDon", true, settings_set},
    {"dvoPWDoff", true, settings_set},
    {"dvoCancelAll", true, settings_set},
    {"noServ", true, settings_set},
    {"getUserList", false, sip_users_get},
    {"getUserStatus", false, sip_users_status},
    {"addSipUser", true, sip_user_add},
    {"delSipUser", true, sip_user_delete},
    {"getDVO", false, dvo_get},
    {"seteth2", true, eth2_set},
    {"geteth2", false, eth2_get},
    {"modules", false, modules_get},
    {"revision", false, revision_get},
};
const size_t genCommKeyCount = sizeof genCommKeys / sizeof genCommKeys[0];

bool tls_text_valid(const std::string& key, const std::string& text)
{
    if (key != "sslkey") {
        X509* cert = read_certificate(text);   // of a CA file, the first
        X509_free(cert);
        return cert != nullptr;
    }
    BIO* bio = BIO_new_mem_buf(text.data(), int(text.size()));
    if (!bio)
        return false;
    // An unencrypted key, or one encrypted with the gateway's pass phrase.
    EVP_PKEY* pkey = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, const_cast<char*>(TLS_KEY_PASSPHRASE));
    BIO_free(bio);
    ERR_clear_error();
    // The key is parsed only to prove it readable, then freed.
    EVP_PKEY_free(pkey);
    return pkey != nullptr;
}

int tls_key_matches(const std::string& cert_pem, const std::string& key_pem)
{
    X509* cert = read_certificate(cert_pem);
    if (!cert)
        return -1;
    BIO* bio = BIO_new_mem_buf(key_pem.data(), int(key_pem.size()));
    // A null BIO leaves pkey null, which counts as no match.
    EVP_PKEY* pkey = bio ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, const_cast<char*>(TLS_KEY_PASSPHRASE))
                         : nullptr;
    BIO_free(bio);
    // X509_check_private_key returns 1 when the key's public half is the one in the certificate.
    int matches = pkey && X509_check_private_key(cert, pkey) == 1 ? 1 : 0;
    EVP_PKEY_free(pkey);
    X509_free(cert);
    ERR_clear_error();
    return matches;
}

JsonValue certificate_info(const std::string& pem)
{
    X509* cert = read_certificate(pem);
    if (!cert)
        return json_string("нет сертификата");
    JsonValue info;
    info["subject"].setString(name_text(X509_get_subject_name(cert)));
    info["issuer"].setString(name_text(X509_get_issuer_name(cert)));
    // Each time and the serial are added only when the certificate has them, in OpenSSL's printed
    // text form.
    if (const ASN1_TIME* t = X509_get0_notBefore(cert))
        info["notBefore"].setString(printed([t](BIO* b) { ASN1_TIME_print(b, t); }));
    if (const ASN1_TIME* t = X509_get0_notAfter(cert))
        info["notAfter"].setString(printed([t](BIO* b) { ASN1_TIME_print(b, t); }));
    if (const ASN1_INTEGER* serial = X509_get0_serialNumber(cert))
        info["serial"].setString(printed([serial](BIO* b) { i2a_ASN1_INTEGER(b, serial); }));
    X509_free(cert);
    return info;
}

void cmd_genComm(JsonValue& request, JsonValue& response)
{
    // Without an integer _PERMISSIONS, no key runs.
    JsonValue* permissions = get_typed_field(request, response, "_PERMISSIONS", JSON_INTEGER);
    if (!permissions)
        return;
    bool mayChange = (permissions->integer & PERM_CHANGE) != 0;
    GenCommRequest r{request, response};
    for (const GenCommKey& k : genCommKeys) {
        const JsonValue* value = request.find(k.name);
        if (!value)
            continue;
        // Keys before this one have already run, and their effects stay.
        if (k.changes && !mayChange) {
            response["error"].setString("access denied");
            return;
        }
        // A handler's false also skips the settings post and the proxy restart below, even for
        // changes made by earlier keys.
        if (!k.run(r, k.name, *value))
            return;
    }
    if (r.settingsChanged) {
        // One consistent copy of the settings, as the main thread applies them.
        std::lock_guard<std::recursive_mutex> lock(globalConfigMutex);
        postChannelEvent(new JsonEvent_t(-1, EV_CHANNEL_SETTINGS, globalConfig["globalconf"]));
    }
    // The proxy restarts once per command, however many TLS files changed.
    if (r.tlsChanged)
        repro_restart();
}
