/*
 * Encodes and decodes the management link's variables: typed values with an optional status byte,
 * length-prefixed strings, zero-terminated byte IDs, the four list bodies and the variable table.
 * Each list's serialize walks its container and writes encoded IDs back to back, each followed by
 * a value, a status byte or a status plus value as its type requires, and returns -1 for the whole
 * body when any piece does not fit. Each parse reads the same layout back until the range is used
 * up. parse_var_table decodes rows of ID plus descriptor, then expand_var_table copies the columns
 * of each TABLE row's first instance to its other instances. var_id_less gives MyVarTable its
 * numeric ID order.
 */
#include "board/my_snmp.h"

#include <cstring>
#include <vector>

#include "core/log.h"

namespace {

// Larger components are refused rather than wrapped.
constexpr uint64_t max_component = 0xFFFFFFFFu;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Shared by encode_var_id (fold) and the table description (no fold: a
// component above 255 is an error there).
int encode_id(uint8_t* buf, size_t size, const std::string& text, bool fold)
{
    if (buf == nullptr || size == 0)
        return -1;
    // An empty text encodes as the terminator alone, a one-byte ID.
    if (text.empty()) {
        buf[0] = 0;
        return 1;
    }
    // Any other ID starts with a dot; each loop pass consumes one dot and the digits after it.
    if (text[0] != '.')
        return -1;
    size_t n = 0;
    size_t i = 0;
    const size_t len = text.size();
    while (i < len) {
        ++i;   // the dot
        // A trailing dot, as in ".10.", leaves no component and is refused.
        if (i == len)
            return -1;
        uint64_t v = 0;
        while (i < len && is_digit(text[i])) {
            v = v * 10 + uint64_t(text[i] - '0');
            // The check runs after every digit so the accumulator cannot overflow; ".4294967296"
            // is refused on its last digit.
            if (v > max_component)
                return -1;
            ++i;
        }
        if (v == 0)
            break;   // a 0 component is the terminator; the rest is ignored
        // A letter or other character after the digits is refused. A dot with no digits reads as 0
        // and ends the ID, so ".10..5" encodes as 0A 00.
        if (i < len && text[i] != '.')
            return -1;
        // keep room for the terminator after every byte
        if (n + 1 >= size)
            return -1;
        if (v <= 255) {
            buf[n++] = uint8_t(v);
            continue;
        }
        // Without folding, or with no earlier byte to carry into, a component above 255 is
        // refused.
        if (!fold || n == 0)
            return -1;
        // The carry is added modulo 256. For v = 256 the carry is 255/255 = 1 and the byte written
        // is 255%255+1 = 1, so .10.256 gives 0B 01; v = 511 carries 2 and writes 1.
        uint8_t prev = uint8_t(buf[n - 1] + (v - 1) / 255);
        // a carry that wraps the previous byte to 0 would end the ID early
        if (prev == 0)
            return -1;
        buf[n - 1] = prev;
        buf[n++] = uint8_t((v - 1) % 255 + 1);
    }
    // The check before each byte kept room for this terminator, which is counted in the returned
    // length.
    buf[n++] = 0;
    return int(n);
}

int encode_var_string(uint8_t* buf, size_t size, const std::string& text)
{
    // The length counts its own two header bytes: "ab" encodes as 04 00 61 62.
    size_t l = text.size() + 2;
    // The length field is 16 bits, so any text of 65534 bytes or more is refused.
    if (l >= 0x10000 || buf == nullptr || size < l)
        return -1;
    buf[0] = uint8_t(l & 0xFF);
    buf[1] = uint8_t(l >> 8);
    if (!text.empty())
        memcpy(buf + 2, text.data(), text.size());
    return int(l);
}

// Payload width of each integer type. STRING, TABLE and unknown codes give -1, which callers treat
// as not encodable this way.
int int_width(int type)
{
    switch (type) {
    case MyVarValue::INT8: return 1;
    case MyVarValue::INT16: return 2;
    case MyVarValue::INT32: return 4;
    case MyVarValue::INT64: return 8;
    default: return -1;
    }
}

// A negative length, or a non-empty range without data, is malformed; zero length with null data
// is an empty body.
bool bad_range(const uint8_t* data, int length) { return length < 0 || (length > 0 && data == nullptr); }

void dump_bytes(const uint8_t* p, const uint8_t* end)
{
    std::string hex;
    char b[4];
    // At most the first 16 bytes from p are logged.
    for (int k = 0; k < 16 && p < end; ++k, ++p) {
        snprintf(b, sizeof b, " %02x", *p);
        hex += b;
    }
    LOG(LOGF_MODULE, 4, "Incorrect data:%s", hex.c_str());
}

}   // namespace

int MyVarValue::encode(uint8_t* buf, size_t size) const
{
    if (buf == nullptr || size == 0)
        return -1;
    // A string is its type byte followed by the length-prefixed text, so "ab" takes 1 + 4 = 5
    // bytes.
    if (type == STRING) {
        int r = encode_var_string(buf + 1, size - 1, text);
        if (r < 0)
            return -1;
        buf[0] = STRING;
        return r + 1;
    }
    int w = int_width(type);
    // The type byte plus the payload must fit; an INT32 needs 5 bytes.
    if (w < 0 || size < size_t(w) + 1)
        return -1;
    buf[0] = uint8_t(type);
    // Little-endian bytes of the two's-complement pattern: an INT16 of -2 gives FE FF.
    uint64_t u = uint64_t(value);
    for (int k = 0; k < w; ++k)
        buf[1 + k] = uint8_t(u >> (8 * k));
    return w + 1;
}

const uint8_t* MyVarValue::decode(const uint8_t* begin, const uint8_t* end)
{
    if (begin == nullptr || begin >= end)
        return nullptr;
    // The type byte is consumed first. Members are assigned only after a complete payload has been
    // read.
    int t = *begin++;
    if (t == STRING) {
        std::string s;
        const uint8_t* p = decode_var_string(s, begin, end);
        if (p == nullptr)
            return nullptr;
        type = STRING;
        value = 0;
        text = std::move(s);
        return p;
    }
    int w = int_width(t);
    if (w < 0 || end - begin < w)
        return nullptr;
    uint64_t u = 0;
    for (int k = 0; k < w; ++k)
        u |= uint64_t(begin[k]) << (8 * k);
    type = t;
    // No sign extension takes place: an INT8 byte FF reads back as 255.
    value = int64_t(u);
    text.clear();
    return begin + w;
}

int MyVarValue::encodeWithStatus(uint8_t* buf, size_t size) const
{
    if (buf == nullptr || size == 0)
        return -1;
    // The status byte always comes first. A non-OK status carries no value, so VAR_TIMEOUT encodes
    // as the single byte 04.
    buf[0] = uint8_t(status);
    if (uint8_t(status) != VAR_OK)
        return 1;
    int r = encode(buf + 1, size - 1);
    return r < 0 ? -1 : r + 1;
}

const uint8_t* MyVarValue::decodeWithStatus(const uint8_t* begin, const uint8_t* end)
{
    if (begin == nullptr || begin >= end)
        return nullptr;
    int st = *begin++;
    // A non-OK status consumes only its byte and leaves a placeholder INT8 0 value.
    if (st != VAR_OK) {
        status = st;
        type = INT8;
        value = 0;
        text.clear();
        return begin;
    }
    const uint8_t* p = decode(begin, end);
    // status is set only when the value decoded.
    if (p != nullptr)
        status = VAR_OK;
    return p;
}

const uint8_t* decode_var_string(std::string& text, const uint8_t* begin, const uint8_t* end)
{
    if (begin == nullptr || end - begin < 2)
        return nullptr;
    // The length includes its own two bytes. A length below 2 cannot hold its header, and a length
    // past end is refused.
    size_t l = size_t(begin[0]) | size_t(begin[1]) << 8;
    if (l < 2 || size_t(end - begin) < l)
        return nullptr;
    text.assign(reinterpret_cast<const char*>(begin + 2), l - 2);
    return begin + l;
}

int encode_var_id(uint8_t* buf, size_t size, const std::string& text) { return encode_id(buf, size, text, true); }

const uint8_t* decode_var_id(std::string& text, const uint8_t* begin, const uint8_t* end)
{
    if (begin == nullptr || begin >= end)
        return nullptr;
    std::string out;
    const uint8_t* p = begin;
    // Each nonzero byte becomes one component; the bytes 0A 05 00 read as ".10.5.0".
    for (; p < end && *p != 0; ++p) {
        out += '.';
        out += std::to_string(*p);
    }
    // Refused when the range ends before a terminator, or when the first byte is already the
    // terminator.
    if (p == end || out.empty())
        return nullptr;
    // The terminator returns as a ".0" component. Folded bytes read as plain byte values, so
    // ".10.256" comes back as ".11.1.0".
    out += ".0";
    text = std::move(out);
    return p + 1;
}

namespace {

// Reads the component after the dot at s[i]; leaves i at the next dot or the
// end. Junk after the digits is skipped; huge numbers saturate.
uint64_t next_component(const std::string& s, size_t& i)
{
    ++i;
    uint64_t v = 0;
    for (; i < s.size() && is_digit(s[i]); ++i)
        if (v < (uint64_t(1) << 60))
            v = v * 10 + uint64_t(s[i] - '0');
    while (i < s.size() && s[i] != '.')
        ++i;
    return v;
}

}   // namespace

bool var_id_less(const std::string& a, const std::string& b)
{
    // When either ID lacks its leading dot, only the first bytes are compared, with 0 standing for
    // an empty ID.
    unsigned char fa = a.empty() ? 0 : a[0];
    unsigned char fb = b.empty() ? 0 : b[0];
    if (fa != '.' || fb != '.')
        return fa < fb;
    size_t i = 0, j = 0;
    for (;;) {
        bool ea = i >= a.size(), eb = j >= b.size();
        // An ID that runs out first is the smaller, so .10 sorts before .10.3. Two IDs that end
        // together compare equal.
        if (ea || eb)
            return ea && !eb;
        uint64_t va = next_component(a, i), vb = next_component(b, j);
        // The first differing component decides: .10.3.0 against .10.12.0 stops at 3 < 12.
        if (va != vb)
            return va < vb;
    }
}

int MyVarIdList::serialize(uint8_t* buf, size_t size) const
{
    if (buf == nullptr || size == 0)
        return -1;
    size_t n = 0;
    // The IDs are written in the set's byte-wise order, with no separator; each ID's terminator
    // marks where it ends.
    for (const auto& id : *this) {
        int r = encode_var_id(buf + n, size - n, id);
        // One ID that does not fit fails the whole body. The bytes already written stay in buf.
        if (r < 0)
            return -1;
        n += size_t(r);
    }
    return int(n);
}

int MyVarIdList::parse(const uint8_t* data, int length)
{
    if (bad_range(data, length))
        return -1;
    const uint8_t* p = data;
    const uint8_t* end = data + length;
    // IDs are read back to back until the range is used up. A range that ends inside an ID fails,
    // and the IDs read before it stay in the set.
    while (p < end) {
        std::string id;
        p = decode_var_id(id, p, end);
        if (p == nullptr)
            return -1;
        insert(std::move(id));
    }
    return 0;
}

int MyVarValueList::serialize(uint8_t* buf, size_t size) const
{
    if (buf == nullptr || size == 0)
        return -1;
    size_t n = 0;
    // Each entry is its ID followed directly by its value's type byte and payload.
    for (const auto& [id, v] : *this) {
        int r = encode_var_id(buf + n, size - n, id);
        if (r < 0)
            return -1;
        n += size_t(r);
        r = v.encode(buf + n, size - n);
        if (r < 0)
            return -1;
        n += size_t(r);
    }
    return int(n);
}

int MyVarValueList::parse(const uint8_t* data, int length)
{
    if (bad_range(data, length))
        return -1;
    const uint8_t* p = data;
    const uint8_t* end = data + length;
    while (p < end) {
        std::string id;
        MyVarValue v;
        p = decode_var_id(id, p, end);
        // The value is decoded only when its ID decoded, and either failure fails the whole body.
        if (p != nullptr)
            p = v.decode(p, end);
        if (p == nullptr)
            return -1;
        emplace(std::move(id), std::move(v));
    }
    return 0;
}

int MyVarStatusList::serialize(uint8_t* buf, size_t size) const
{
    if (buf == nullptr || size == 0)
        return -1;
    size_t n = 0;
    for (const auto& [id, status] : *this) {
        int r = encode_var_id(buf + n, size - n, id);
        // The status byte needs one more byte after the ID, so that room is checked before
        // anything is written.
        if (r < 0 || size - n - size_t(r) < 1)
            return -1;
        n += size_t(r);
        // Only the low byte of the status is sent.
        buf[n++] = uint8_t(status);
    }
    return int(n);
}

int MyVarStatusList::parse(const uint8_t* data, int length)
{
    if (bad_range(data, length))
        return -1;
    const uint8_t* p = data;
    const uint8_t* end = data + length;
    while (p < end) {
        std::string id;
        p = decode_var_id(id, p, end);
        // An ID that ends exactly at the range end has no status byte left and fails.
        if (p == nullptr || p >= end)
            return -1;
        emplace(std::move(id), *p++);
    }
    return 0;
}

void MyVarStatusList::insertIds(const MyVarIdList& ids)
{
    // Every new ID gets VAR_OK; emplace keeps the status of an ID already present.
    for (const auto& id : ids)
        emplace(id, VAR_OK);
}

void MyVarStatusList::withPrefix(const std::string& prefix)
{
    MyVarStatusList out;
    for (auto& [id, status] : *this)
        out.emplace(prefix + id + ".0", status);
    swap(out);
}

int MyVarStatusValueList::serialize(uint8_t* buf, size_t size) const
{
    if (buf == nullptr || size == 0)
        return -1;
    size_t n = 0;
    for (const auto& [id, v] : *this) {
        int r = encode_var_id(buf + n, size - n, id);
        if (r < 0)
            return -1;
        n += size_t(r);
        // The status byte comes before the value, so a non-OK entry is its ID plus one byte.
        r = v.encodeWithStatus(buf + n, size - n);
        if (r < 0)
            return -1;
        n += size_t(r);
    }
    return int(n);
}

int MyVarStatusValueList::parse(const uint8_t* data, int length)
{
    if (bad_range(data, length)) {
        clear();
        return -1;
    }
    const uint8_t* p = data;
    const uint8_t* end = data + length;
    while (p < end) {
        std::string id;
        MyVarValue v;
        p = decode_var_id(id, p, end);
        if (p != nullptr)
            p = v.decodeWithStatus(p, end);
        if (p == nullptr) {
            // Entries parsed before the malformed one are dropped as well.
            clear();
            return -1;
        }
        emplace(std::move(id), std::move(v));
    }
    return 0;
}

MyVarStatusValueList MyVarStatusValueList::fromIds(const MyVarIdList& ids, int status)
{
    MyVarStatusValueList out;
    for (const auto& id : ids) {
        // Each ID gets a placeholder INT8 0 carrying the given status; for a non-OK status, only
        // that status is written.
        MyVarValue v(MyVarValue::INT8, 0);
        v.status = status;
        out.emplace(id, v);
    }
    return out;
}

void MyVarStatusValueList::insertIds(const MyVarIdList& ids)
{
    // A default MyVarValue is INT8 0 with VAR_OK. IDs already present keep their values.
    for (const auto& id : ids)
        emplace(id, MyVarValue());
}

void MyVarStatusValueList::withPrefix(const std::string& prefix)
{
    MyVarStatusValueList out;
    for (auto& [id, v] : *this)
        out.emplace(prefix + id, std::move(v));
    swap(out);
}

const std::string& VarText::empty()
{
    // One shared empty string, so str() can return a reference even when no text is held.
    static const std::string none;
    return none;
}

int MyVarDescriptor::encode(uint8_t* buf, size_t size) const
{
    // Type and access take one byte each, then come name and description as length-prefixed
    // strings: name "x" with an empty description takes 2 + 3 + 2 = 7 bytes.
    if (buf == nullptr || size < 2)
        return -1;
    buf[0] = uint8_t(type);
    // Only the low byte of access is written. A TABLE row's count above 255 travels in its
    // description instead.
    buf[1] = uint8_t(access);
    int a = encode_var_string(buf + 2, size - 2, name);
    if (a < 0)
        return -1;
    int b = encode_var_string(buf + 2 + a, size - 2 - size_t(a), description);
    if (b < 0)
        return -1;
    return 2 + a + b;
}

const uint8_t* MyVarDescriptor::decode(const uint8_t* begin, const uint8_t* end)
{
    // Both strings are decoded into locals first, so a failure leaves the descriptor unchanged.
    if (begin == nullptr || end - begin < 2)
        return nullptr;
    std::string n, d;
    const uint8_t* p = decode_var_string(n, begin + 2, end);
    if (p != nullptr)
        p = decode_var_string(d, p, end);
    if (p == nullptr)
        return nullptr;
    type = begin[0];
    access = begin[1];
    name = std::move(n);
    description = std::move(d);
    return p;
}

std::string describe_var_table(const MyVarTable& table)
{
    std::string out;
    std::vector<uint8_t> buf;
    for (const auto& [id, d] : table) {
        // Room for this row: the ID's bytes plus its terminator need at most id.size() + 1, and
        // the type byte, access byte and two string headers need 6.
        buf.resize(id.size() + 1 + 6 + d.name.size() + d.description.size());
        int a = encode_id(buf.data(), buf.size(), id, false);
        if (a < 0)
            return {};
        int b = d.encode(buf.data() + a, buf.size() - size_t(a));
        if (b < 0)
            return {};
        // Rows go out in the table's numeric ID order, back to back.
        out.append(reinterpret_cast<const char*>(buf.data()), size_t(a + b));
    }
    return out;
}

int parse_var_table(MyVarTable& table, const std::string& bytes)
{
    const uint8_t* begin = reinterpret_cast<const uint8_t*>(bytes.data());
    const uint8_t* end = begin + bytes.size();
    const uint8_t* p = begin;
    for (int line = 1; p < end; ++line) {
        std::string id;
        const uint8_t* q = decode_var_id(id, p, end);
        if (q == nullptr) {
            // The table is emptied on the first bad row, so a caller is never left with part of a
            // table.
            table.clear();
            LOG(LOGF_MODULE, 4, "Line %d: variable ID parse error at pos %d", line, int(p - begin));
            dump_bytes(p, end);
            return -1;
        }
        MyVarDescriptor d;
        const uint8_t* r = d.decode(q, end);
        if (r == nullptr) {
            table.clear();
            LOG(LOGF_MODULE, 4, "Line %d: variable %s descriptor parse error at pos %d", line, id.c_str(),
                int(q - begin));
            dump_bytes(q, end);
            return -1;
        }
        // A later row with the same ID replaces the earlier one.
        table[id] = std::move(d);
        p = r;
    }
    // The expansion copies columns that may appear after their TABLE row, so it runs only once
    // every row has been read.
    expand_var_table(table);
    return 0;
}

namespace {

// "#!$n=256": the instance count of a table with more than 255 rows, which
// the one-byte access field cannot hold.
int instance_count(const MyVarDescriptor& d)
{
    // Without an "n=" item the access byte is the count. With access 255 and description
    // "#!$n=300,x", the item "n=300" gives 300.
    int count = d.access;
    const std::string& s = d.description.str();
    if (s.compare(0, 3, "#!$") != 0)
        return count;
    size_t comma = s.find(',', 3);
    std::string item = s.substr(3, comma == std::string::npos ? std::string::npos : comma - 3);
    size_t eq = item.find('=');
    if (eq == std::string::npos || item.compare(0, eq, "n") != 0)
        return count;
    long v = 0;
    size_t k = eq + 1;
    // Digits stop once v passes 65535, so a long run of digits cannot overflow.
    for (; k < item.size() && is_digit(item[k]) && v <= 65535; ++k)
        v = v * 10 + (item[k] - '0');
    // a runaway count would fill memory with rows nobody can address
    if (count == 255 && v > count && v <= 65535)
        count = int(v);
    return count;
}

bool ends_with_zero(const std::string& id) { return id.size() >= 2 && id.compare(id.size() - 2, 2, ".0") == 0; }

}   // namespace

void expand_var_table(MyVarTable& table)
{
    // All TABLE rows are collected before any instance is added to the map being scanned.
    std::vector<std::pair<std::string, int>> tables;
    for (const auto& [id, d] : table)
        if (d.type == MyVarValue::TABLE && ends_with_zero(id))
            tables.emplace_back(id, instance_count(d));
    for (const auto& [id, count] : tables) {
        std::string base = id.substr(0, id.size() - 1);   // ".10.0" -> ".10."
        std::string prefix = base + "1";
        // columns of the first instance: ".10.1" + ".3.0", not ".10.10.3.0"
        std::vector<std::pair<std::string, MyVarDescriptor>> columns;
        for (const auto& [rid, d] : table)
            if (rid.size() > prefix.size() && rid.compare(0, prefix.size(), prefix) == 0 && rid[prefix.size()] == '.')
                columns.emplace_back(rid.substr(prefix.size()), d);
        // Instances 2 to count each get a copy of every column of instance 1. With count 3 and
        // column ".3.0", rows ".10.2.3.0" and ".10.3.3.0" are added; emplace leaves any existing
        // row unchanged.
        for (int k = 2; k <= count; ++k)
            for (const auto& [col, d] : columns)
                table.emplace(base + std::to_string(k) + col, d);
    }
}

// Names for log text; any code outside the enum reads "UNKNOWN".
const char* var_status_name(int status)
{
    switch (status) {
    case VAR_OK: return "OK";
    case VAR_NOT_FOUND: return "Not found";
    case VAR_ACCESS_DENIED: return "Access denied";
    case VAR_WRONG_TYPE: return "Wrong type";
    case VAR_TIMEOUT: return "Timeout";
    case VAR_ERROR: return "Error";
    default: return "UNKNOWN";
    }
}

const char* var_type_name(int type)
{
    switch (type) {
    case MyVarValue::INT8: return "INT8";
    case MyVarValue::INT16: return "INT16";
    case MyVarValue::INT32: return "INT32";
    case MyVarValue::INT64: return "INT64";
    case MyVarValue::STRING: return "STRING";
    case MyVarValue::TABLE: return "TABLE";
    default: return "UNKNOWN";
    }
}

const char* var_access_name(int access)
{
    switch (access) {
    case VAR_NO: return "NO";
    case VAR_RO: return "RO";
    case VAR_WO: return "WO";
    case VAR_RW: return "RW";
    default: return "UNKNOWN";
    }
}
