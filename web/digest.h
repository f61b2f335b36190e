// MD5 as the sessions and the ETags use it: 32 lower-case hexadecimal digits.
#pragma once

#include <string>

std::string md5_hex(const std::string& data);
// HMAC-MD5 of data under key, in the same form.
std::string hmac_md5_hex(const std::string& key, const std::string& data);

// The digest of what fd holds from its current offset, read in 4096-byte
// blocks; false when a read fails.
bool md5_hex_fd(int fd, std::string& out);
