// The command handlers' conversions: variable values to and from JSON, the
// TLS texts "genComm" takes and the pairs it makes of them, and a restart
// that cannot fork.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "platform/command.h"
#include "platform/paths.h"
#include "support/file_text.h"
#include "support/tls_cert.h"
#include "web/gen_comm.h"
#include "web/system_commands.h"
#include "web/var_commands.h"

TEST(VarCommands, ReadValuesAsTheAnswerShowsThem)
{
    MyVarValue text(std::string("A\xff", 2));
    MyVarValue big(MyVarValue::INT64, (int64_t(1) << 32) + 1);
    MyVarValue negative(MyVarValue::INT8, -5);
    MyVarValue high(MyVarValue::INT32, 0x80000000LL);
    MyVarValue missing(MyVarValue::INT8, 0);
    missing.status = VAR_NOT_FOUND;
    const struct {
        const MyVarValue& value;
        bool strings2data;
        const char* json;
    } cases[] = {
        {text, false, "{\"oid\":\".2.0\",\"status\":\"OK\",\"value\":\"A\xff\"}"},
        {text, true, "{\"oid\":\".2.0\",\"status\":\"OK\",\"value\":[65,255]}"},
        {big, true, "{\"oid\":\".2.0\",\"status\":\"OK\",\"value\":1}"},
        {negative, false, "{\"oid\":\".2.0\",\"status\":\"OK\",\"value\":-5}"},
        {high, false, "{\"oid\":\".2.0\",\"status\":\"OK\",\"value\":-2147483648}"},
        {missing, false, "{\"oid\":\".2.0\",\"status\":\"Not found\"}"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(snmp_entry(".2.0", c.value, c.strings2data).toString(0), c.json);
}

TEST(VarCommands, WrittenValuesByKind)
{
    auto parsed = [](const char* text) {
        JsonValue v;
        MemDataSource source(text);
        EXPECT_TRUE(v.parse(source)) << text;
        return v;
    };
    const struct {
        const char* json;
        bool usable;
        int type;
        int64_t value;
        std::string text;
    } cases[] = {
        {"\"dns\"", true, MyVarValue::STRING, 0, "dns"},
        {"-2147483648", true, MyVarValue::INT32, -2147483648LL, ""},
        {"[65,0,255]", true, MyVarValue::STRING, 0, std::string("A\0\xff", 3)},
        {"[]", true, MyVarValue::STRING, 0, ""},
        {"[256]", false, 0, 0, ""},
        {"[-1]", false, 0, 0, ""},
        {"[1,\"a\"]", false, 0, 0, ""},
        {"true", false, 0, 0, ""},
        {"{\"a\":1}", false, 0, 0, ""},
    };
    for (const auto& c : cases) {
        MyVarValue v;
        EXPECT_EQ(snmp_value(parsed(c.json), v), c.usable) << c.json;
        if (!c.usable)
            continue;
        EXPECT_EQ(v.type, c.type) << c.json;
        EXPECT_EQ(v.value, c.value) << c.json;
        EXPECT_EQ(v.text, c.text) << c.json;
    }
}

namespace {

std::string pem_key(EVP_PKEY* key, const char* passphrase)
{
    BIO* bio = BIO_new(BIO_s_mem());
    if (passphrase)
        PEM_write_bio_PKCS8PrivateKey(bio, key, EVP_aes_256_cbc(), nullptr, 0, nullptr,
                                      const_cast<char*>(passphrase));
    else
        PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string out(data, size_t(n));
    BIO_free(bio);
    return out;
}

}  // namespace

TEST(GenComm, TlsTextsAndCertificateInformation)
{
    testsupport::TlsCert tls;
    std::string cert = slurp(tls.cert), key = slurp(tls.key);
    BIO* bio = BIO_new_mem_buf(key.data(), int(key.size()));
    EVP_PKEY* pkey = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    ASSERT_NE(pkey, nullptr);
    const struct {
        const char* key;
        std::string text;
        bool valid;
    } cases[] = {
        {"sslcert", cert, true},
        {"cafile", cert + cert, true},
        {"sslcert", key, false},
        {"cafile", "", false},
        {"sslkey", key, true},
        {"sslkey", pem_key(pkey, "quintole"), true},
        {"sslkey", pem_key(pkey, "another"), false},
        {"sslkey", cert, false},
        {"sslkey", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tls_text_valid(c.key, c.text), c.valid) << c.key << " " << c.text.substr(0, 40);

    // A key is paired only with the certificate it belongs to.
    testsupport::TlsCert other;
    std::string otherKey = slurp(other.key);
    const struct {
        std::string cert, key;
        int matches;
    } pairs[] = {
        {cert, key, 1},
        {cert, pem_key(pkey, "quintole"), 1},
        {cert, otherKey, 0},
        {slurp(other.cert), otherKey, 1},
        {cert, "not a key", 0},
        {"", key, -1},
        {cert.substr(0, cert.size() / 2), key, -1},
    };
    for (const auto& p : pairs)
        EXPECT_EQ(tls_key_matches(p.cert, p.key), p.matches) << p.cert.size() << " " << p.key.substr(0, 40);
    EVP_PKEY_free(pkey);

    JsonValue info = certificate_info(cert);
    EXPECT_EQ(info["subject"].text, "/CN=localhost");
    EXPECT_EQ(info["issuer"].text, "/CN=localhost");
    EXPECT_EQ(info["serial"].text, "01");
    EXPECT_EQ(info["notBefore"].text.size(), 24u) << info["notBefore"].text;
    EXPECT_EQ(info["notAfter"].text.substr(20), " GMT") << info["notAfter"].text;
    EXPECT_EQ(certificate_info("").toString(0), "\"нет сертификата\"");
    EXPECT_EQ(certificate_info(key).toString(0), "\"нет сертификата\"");
}

TEST(SystemCommands, ARestartThatCannotForkSaysSo)
{
    char dir[] = "/tmp/linegw-restart-XXXXXX";
    platform_set_root(mkdtemp(dir));
    JsonValue request, response;
    command_fail_next_fork(EAGAIN);
    cmd_restart(request, response);
    EXPECT_EQ(response["error"].text, "fork() error");
    platform_set_root("");
    rmdir(dir);
}
