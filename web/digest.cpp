/*
 * Computes hex MD5 and HMAC-MD5 through OpenSSL, for a string or for what a descriptor holds; each
 * result goes through digest_text.
 */
#include "web/digest.h"

#include <cerrno>
#include <memory>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <unistd.h>

namespace {

std::string digest_text(const unsigned char* md, unsigned int length)
{
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; i++) {
        // High nibble first: a byte 0xA5 gives "a5".
        out += hex[md[i] >> 4];
        out += hex[md[i] & 15];
    }
    return out;
}

struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

std::string md5_hex(const std::string& data)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // On failure the caller gets an empty string rather than an error.
    if (!EVP_Digest(data.data(), data.size(), md, &length, EVP_md5(), nullptr))
        return "";
    return digest_text(md, length);
}

std::string hmac_md5_hex(const std::string& key, const std::string& data)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // The key's size is narrowed to int, as HMAC takes it.
    if (!HMAC(EVP_md5(), key.data(), int(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
              data.size(), md, &length))
        return "";
    return digest_text(md, length);
}

bool md5_hex_fd(int fd, std::string& out)
{
    // MdCtxFree frees the context on every return path.
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx || !EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr))
        return false;
    char block[4096];
    for (;;) {
        ssize_t n = read(fd, block, sizeof block);
        // A read interrupted by a signal is retried; any other failure returns false and leaves
        // out untouched.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            break;
        EVP_DigestUpdate(ctx.get(), block, size_t(n));
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!EVP_DigestFinal_ex(ctx.get(), md, &length))
        return false;
    out = digest_text(md, length);
    return true;
}
