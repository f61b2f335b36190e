#include "proxy/reg_info.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "core/log.h"

using sipproxy::XmlElement;
using sipproxy::xml_char_data_encode;

RegDataBase regDataBase;

namespace {
time_t (*reg_clock)() = nullptr;

uint64_t to_uint64(std::string_view text)
{
    // Digits only, like the records' own writer; anything else is 0.
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return v;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    return v;
}
}  // namespace

uint64_t reg_now()
{
    return static_cast<uint64_t>(reg_clock ? reg_clock() : time(nullptr));
}

void reg_set_clock(time_t (*clock)()) { reg_clock = clock; }

void ContactInfo::set(Text which, std::string_view value)
{
    std::vector<std::string_view> fixed = texts.fixed();
    fixed.resize(std::max<size_t>(fixed.size(), which + 1));
    fixed[which] = value;
    texts = sipproxy::PackedTexts(fixed, texts.list());
}

void ContactInfo::addSipPath(std::string_view value)
{
    std::vector<std::string_view> paths = texts.list();
    paths.push_back(value);
    texts = sipproxy::PackedTexts(texts.fixed(), paths);
}

void ContactInfo::write(std::ostream& out) const
{
    uint64_t now = reg_now();
    out << "  <contactinfo>\r\n";
    out << "    <contacturi>" << xml_char_data_encode(contacturi()) << "</contacturi>\r\n";
    out << "    <expires>" << (now >= expires ? 0 : expires - now) << "</expires>\r\n";
    out << "    <lastupdate>" << (lastupdate >= now ? 0 : now - lastupdate) << "</lastupdate>\r\n";
    if (!receivedfrom().empty())
        out << "    <receivedfrom>" << xml_char_data_encode(receivedfrom()) << "</receivedfrom>\r\n";
    if (!publicaddress().empty())
        out << "    <publicaddress>" << xml_char_data_encode(publicaddress()) << "</publicaddress>\r\n";
    for (auto p : sippath())
        if (!p.empty())
            out << "    <sippath>" << xml_char_data_encode(p) << "</sippath>\r\n";
    if (!instance().empty())
        out << "    <instance>" << xml_char_data_encode(instance()) << "</instance>\r\n";
    if (!regid().empty())
        out << "    <regid>" << xml_char_data_encode(regid()) << "</regid>\r\n";
    out << "  </contactinfo>\r\n";
}

void ContactInfo::parse(const XmlElement& element)
{
    // Packed once at the end: the element's values stay where they are meanwhile.
    std::vector<std::string_view> fixed(RegId + 1), paths;
    for (const auto& c : element.children) {
        if (!c.has_value)
            continue;
        if (c.is("contacturi"))
            fixed[ContactUri] = c.value;
        else if (c.is("receivedfrom"))
            fixed[ReceivedFrom] = c.value;
        else if (c.is("publicaddress"))
            fixed[PublicAddress] = c.value;
        else if (c.is("instance"))
            fixed[Instance] = c.value;
        else if (c.is("regid"))
            fixed[RegId] = c.value;
        else if (c.is("sippath"))
            paths.push_back(c.value);
        else if (c.is("expires"))
            expires = to_uint64(c.value);
        else if (c.is("lastupdate"))
            lastupdate = to_uint64(c.value);
    }
    texts = sipproxy::PackedTexts(fixed, paths);
}

void RegInfo::write(std::ostream& out) const
{
    out << "<reginfo>\r\n";
    out << "  <aor>" << xml_char_data_encode(aor) << "</aor>\r\n";
    for (const auto& c : contacts)
        c.write(out);
    out << "</reginfo>\r\n";
}

void RegInfo::parse(const XmlElement& element, uint32_t base_time)
{
    aor.clear();
    uint64_t base = base_time ? base_time : reg_now();
    bool found = false;
    for (const auto& c : element.children) {
        if (!c.is("aor"))
            continue;
        if (found) {
            LOG(LOGF_WEB, 4, "multiple <aor> in <reginfo>");
            return;
        }
        found = true;
        // A copy made to size: assigned into the empty string it would get
        // room for twice its length (48 bytes of heap instead of 32 for a
        // usual AOR, one per record kept).
        if (c.has_value)
            aor = std::string(c.value);
        if (aor.empty()) {
            LOG(LOGF_WEB, 4, "empty <aor> in <reginfo>");
            return;
        }
    }
    if (!found) {
        LOG(LOGF_WEB, 4, "no <aor> in <reginfo>");
        return;
    }
    for (const auto& c : element.children) {
        if (!c.is("contactinfo"))
            continue;
        ContactInfo contact;
        contact.parse(c);
        contact.lastupdate = base - contact.lastupdate;
        if (contact.expires == 0) {
            removed.push_back(std::move(contact));
            continue;
        }
        contact.expires = base + contact.expires;
        contacts.push_back(std::move(contact));
    }
}

namespace {

// A record's text in the writers' own form, element by element.
class plain_reader {
public:
    explicit plain_reader(std::string_view text) : t(text) {}

    // The name of the start tag next (after blanks), past it; empty for anything else.
    std::string_view open()
    {
        blanks();
        size_t at = i + 1;
        while (at < t.size() && t[at] >= 'a' && t[at] <= 'z')
            ++at;
        if (i >= t.size() || t[i] != '<' || at == i + 1 || at >= t.size() || t[at] != '>')
            return {};
        std::string_view name = t.substr(i + 1, at - i - 1);
        i = at + 1;
        return name;
    }

    // The closing tag of name next (after blanks), past it.
    bool close(std::string_view name)
    {
        blanks();
        if (t.size() - i < name.size() + 3 || t[i] != '<' || t[i + 1] != '/' || t.substr(i + 2, name.size()) != name ||
            t[i + 2 + name.size()] != '>')
            return false;
        i += name.size() + 3;
        return true;
    }

    // The character data up to the next tag, decoded: a view of the text
    // itself, or of `decoded` when it holds entities (made room for once, so
    // that earlier views stay valid). False for anything but plain text.
    bool value(std::string_view* out)
    {
        size_t from = i;
        run();
        if (i >= t.size() || t[i] != '&') {
            *out = t.substr(from, i - from);
            return i < t.size() && t[i] == '<';
        }
        if (decoded.capacity() < t.size())
            decoded.reserve(t.size());
        size_t start = decoded.size();
        for (;;) {
            decoded.append(t.substr(from, i - from));
            if (i >= t.size() || t[i] != '&')
                break;
            char c = entity();
            if (!c)
                return false;
            decoded += c;
            from = i;
            run();
        }
        *out = std::string_view(decoded).substr(start);
        return i < t.size() && t[i] == '<';
    }

    bool atEnd()
    {
        blanks();
        return i == t.size();
    }

private:
    // What stands for itself in character data: no markup, no CR (read back
    // as LF), no other control character; "]]>" is no character data at all.
    static bool plain(char c)
    {
        auto b = static_cast<unsigned char>(c);
        return b >= 0x20 ? c != '<' && c != '&' && c != ']' : c == '\t' || c == '\n';
    }
    // Past the characters that stand for themselves.
    void run()
    {
        while (i < t.size() && (plain(t[i]) || (t[i] == ']' && t.substr(i, 3) != "]]>")))
            ++i;
    }
    // The character of the entity at i (the five and CR's reference), past
    // it; 0 for any other.
    char entity()
    {
        static constexpr std::pair<std::string_view, char> known[] = {
            {"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'}, {"&quot;", '"'}, {"&apos;", '\''}, {"&#13;", '\r'}};
        for (const auto& [name, c] : known)
            if (t.substr(i, name.size()) == name) {
                i += name.size();
                return c;
            }
        return 0;
    }
    void blanks()
    {
        while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\r' || t[i] == '\n'))
            ++i;
    }

    std::string_view t;
    size_t i = 0;
    std::string decoded;
};

}  // namespace

bool RegInfo::read(std::string_view text, uint32_t base_time)
{
    plain_reader r(text);
    std::string_view record_aor, v;
    if (r.open() != "reginfo" || r.open() != "aor" || !r.value(&record_aor) || record_aor.empty() || !r.close("aor"))
        return false;
    uint64_t base = base_time ? base_time : reg_now();
    std::vector<ContactInfo> read_contacts, read_removed;
    for (std::string_view name; !(name = r.open()).empty();) {
        if (name != "contactinfo")
            return false;
        // As parse() takes them: the last of a kind counts, an empty one or
        // one it does not know nothing.
        std::string_view fixed[ContactInfo::RegId + 1];
        std::vector<std::string_view> paths;
        uint64_t expires = 0, lastupdate = 0;
        for (std::string_view field; !(field = r.open()).empty();) {
            if (!r.value(&v) || !r.close(field))
                return false;
            if (v.empty())
                continue;
            if (field == "contacturi")
                fixed[ContactInfo::ContactUri] = v;
            else if (field == "expires")
                expires = to_uint64(v);
            else if (field == "lastupdate")
                lastupdate = to_uint64(v);
            else if (field == "receivedfrom")
                fixed[ContactInfo::ReceivedFrom] = v;
            else if (field == "publicaddress")
                fixed[ContactInfo::PublicAddress] = v;
            else if (field == "sippath")
                paths.push_back(v);
            else if (field == "instance")
                fixed[ContactInfo::Instance] = v;
            else if (field == "regid")
                fixed[ContactInfo::RegId] = v;
        }
        if (!r.close("contactinfo"))
            return false;
        ContactInfo& c = (expires ? read_contacts : read_removed).emplace_back();
        c.texts = sipproxy::PackedTexts(fixed, paths);
        c.expires = expires ? base + expires : 0;
        c.lastupdate = base - lastupdate;
    }
    if (!r.close("reginfo") || !r.atEnd())
        return false;
    aor = std::string(record_aor);
    contacts = std::move(read_contacts);
    removed = std::move(read_removed);
    return true;
}

void RegInfo::pruneExpired()
{
    uint64_t now = reg_now();
    std::erase_if(contacts, [now](const ContactInfo& c) { return now > c.expires; });
}

std::ostream& operator<<(std::ostream& out, const ContactInfo& contact)
{
    contact.write(out);
    return out;
}

std::ostream& operator<<(std::ostream& out, const RegInfo& info)
{
    info.write(out);
    return out;
}

namespace {

using sipproxy::get_length;
using sipproxy::length_bytes;
using sipproxy::put_length;
using table_t = RecordTable<reg_record_t>;

// Records looked at per store: more than one, so the queue keeps up with
// the stores, and few enough that a burst of expiries costs no store much.
constexpr int prune_per_store = 64;

// After a record's fixed part: the AOR after its length, the number of
// contacts, and for each its expires and lastupdate (in the lengths' 7-bit
// groups: 5 bytes for a time, not 8) and its packed texts: their length
// times two, plus one when the public address is held by number; then,
// with a number, where the public address goes and the number, and the
// texts without it.
std::string_view get_text(const char*& p)
{
    size_t n = get_length(p);
    std::string_view text(p, n);
    p += n;
    return text;
}

char* put_text(char* out, std::string_view text)
{
    out = put_length(out, text.size());
    if (!text.empty())
        std::memcpy(out, text.data(), text.size());
    return out + text.size();
}

// Public addresses held by number at most, and their longest.
constexpr size_t max_alike = 63;
constexpr size_t max_alike_size = 64;
constexpr size_t public_address_text = 2;  // in the packed texts

const char* get_contact(const char* p, const std::vector<std::string>& alike, stored_contact_t* c)
{
    c->expires = get_length(p);
    c->lastupdate = get_length(p);
    size_t n = get_length(p);
    size_t at = n >> 1;
    c->alike = {};
    if (n & 1) {
        size_t stored = at;
        at = get_length(p);
        c->alike = alike[static_cast<unsigned char>(*p++)];
        c->head = {p, at};
        c->tail = {p + at, stored - at};
        return p + stored;
    }
    c->head = {p, at};
    c->tail = {};
    return p + at;
}

// Where the public address's bytes are in packed texts (after its length),
// with how many; false without one.
bool find_public_address(std::string_view packed, size_t* at, size_t* n)
{
    if (packed.empty())
        return false;
    const char* p = packed.data();
    size_t fixed = get_length(p);
    if (fixed <= public_address_text)
        return false;
    for (size_t i = 0; i < public_address_text; ++i)
        get_text(p);
    *n = get_length(p);
    *at = static_cast<size_t>(p - packed.data());
    return *n > 0;
}

// The number of the public address in packed texts, added to alike if need
// be; -1 when it is held as it is (none, too long, no room).
int alike_number(std::string_view packed, std::vector<std::string>* alike, size_t* at, size_t* n)
{
    if (!find_public_address(packed, at, n) || *n > max_alike_size)
        return -1;
    std::string_view text = packed.substr(*at, *n);
    for (size_t i = 0; i < alike->size(); ++i)
        if ((*alike)[i] == text)
            return static_cast<int>(i);
    if (alike->size() >= max_alike)
        return -1;
    alike->reserve(max_alike);  // the views stored_contact_t gives stay where they are
    alike->emplace_back(text);
    return static_cast<int>(alike->size() - 1);
}

// The first contact of r; n set to the number of them.
const char* first_contact(const reg_record_t* r, size_t* n)
{
    const char* p = table_t::tail(r);
    get_text(p);
    *n = get_length(p);
    return p;
}

uint64_t earliest_expiry(const RegInfo& info)
{
    uint64_t e = 0;
    for (size_t i = 0; i < info.contacts.size(); ++i)
        if (i == 0 || info.contacts[i].expires < e)
            e = info.contacts[i].expires;
    return e;
}

table_t::block_ptr pack(const RegInfo& info, std::vector<std::string>* alike)
{
    size_t n = sizeof(reg_record_t) + length_bytes(info.aor.size()) + info.aor.size() +
               length_bytes(info.contacts.size());
    struct place_t {
        int number;
        size_t at, len;
    };
    place_t first[4];  // of the first contacts (most records have one): not looked up twice
    for (size_t i = 0; i < info.contacts.size(); ++i) {
        std::string_view texts = info.contacts[i].packedTexts();
        place_t p;
        p.number = alike_number(texts, alike, &p.at, &p.len);
        if (i < std::size(first))
            first[i] = p;
        size_t stored = p.number >= 0 ? texts.size() - p.len : texts.size();
        n += length_bytes(info.contacts[i].expires) + length_bytes(info.contacts[i].lastupdate) +
             length_bytes(stored * 2) + stored;
        if (p.number >= 0)
            n += length_bytes(p.at) + 1;
    }
    table_t::block_ptr r = table_t::make(n);
    char* out = put_text(table_t::tail(r.get()), info.aor);
    out = put_length(out, info.contacts.size());
    for (size_t i = 0; i < info.contacts.size(); ++i) {
        const ContactInfo& c = info.contacts[i];
        std::string_view texts = c.packedTexts();
        out = put_length(out, c.expires);
        out = put_length(out, c.lastupdate);
        place_t p;
        if (i < std::size(first))
            p = first[i];
        else
            p.number = alike_number(texts, alike, &p.at, &p.len);  // the first pass's answer again
        if (p.number < 0) {
            out = put_length(out, texts.size() * 2);
        } else {
            out = put_length(out, (texts.size() - p.len) * 2 + 1);
            out = put_length(out, p.at);
            *out++ = static_cast<char>(p.number);
            std::memcpy(out, texts.data(), p.at);
            out += p.at;
            texts.remove_prefix(p.at + p.len);
        }
        if (!texts.empty())
            std::memcpy(out, texts.data(), texts.size());
        out += texts.size();
    }
    return r;
}

}  // namespace

bool stored_contact_t::sameTexts(std::string_view packed) const
{
    return packed.size() == head.size() + alike.size() + tail.size() && packed.starts_with(head) &&
           packed.substr(head.size(), alike.size()) == alike && packed.ends_with(tail);
}

std::string stored_contact_t::texts() const
{
    std::string t;
    t.reserve(head.size() + alike.size() + tail.size());
    return t.append(head).append(alike).append(tail);
}

std::string_view reg_record_t::key() const
{
    const char* p = table_t::tail(this);
    return get_text(p);
}

namespace {

RegInfo unpack(const reg_record_t* r, const std::vector<std::string>& alike)
{
    RegInfo info;
    info.aor = std::string(r->key());
    size_t n = 0;
    const char* p = first_contact(r, &n);
    info.contacts.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        stored_contact_t s;
        p = get_contact(p, alike, &s);
        ContactInfo& c = info.contacts.emplace_back();
        c.expires = s.expires;
        c.lastupdate = s.lastupdate;
        if (s.alike.empty())
            c.setPackedTexts(s.head);
        else
            c.setPackedTexts(s.texts());
    }
    return info;
}

}  // namespace

std::unique_ptr<RegInfo> RegDataBase::addRegInfo(std::unique_ptr<RegInfo> info)
{
    uint64_t now = reg_now();
    for (int n = 0; n < prune_per_store; ++n) {
        reg_record_t* record = table.due(static_cast<int64_t>(now));
        if (!record)
            break;
        RegInfo kept = unpack(record, alike);
        kept.pruneExpired();
        if (kept.contacts.empty())
            table.erase(record);
        else
            table.put(pack(kept, &alike), static_cast<int64_t>(earliest_expiry(kept)));
    }
    if (!info) {
        LOG(LOGF_WEB, 3, "RegDataBase::addRegInfo(): info id NULL");
        return nullptr;
    }
    if (!table.find(info->aor) && size() >= max_records) {
        LOG(LOGF_WEB, 4, "registration database full: the record of %s refused",
            log_safe_text(info->aor).c_str());
        return nullptr;
    }
    if (info->contacts.size() > max_contacts) {
        LOG(LOGF_WEB, 4, "record of %s: %zu contacts beyond %zu dropped", log_safe_text(info->aor).c_str(),
            info->contacts.size() - max_contacts, max_contacts);
        info->contacts.resize(max_contacts);
    }
    table.put(pack(*info, &alike), static_cast<int64_t>(earliest_expiry(*info)));
    return info;
}

void RegDataBase::prune()
{
    for (reg_record_t* record : table.sorted()) {
        RegInfo kept = unpack(record, alike);
        size_t had = kept.contacts.size();
        kept.pruneExpired();
        if (kept.contacts.empty())
            table.erase(record);
        else if (kept.contacts.size() != had)
            table.put(pack(kept, &alike), static_cast<int64_t>(earliest_expiry(kept)));
    }
}

void RegDataBase::clear()
{
    table.clear();
    removals.clear();
    removal_total = 0;
    removals_pruned = 0;
}

namespace {

// The same contact, as the proxy matches them: the same instance and reg-id
// (an empty one matches any), else the same Contact.
bool same_registration(const ContactInfo& a, const ContactInfo& b)
{
    if (!a.instance().empty() || !b.instance().empty())
        return a.instance() == b.instance() &&
               (a.regid() == b.regid() || a.regid().empty() || b.regid().empty());
    return a.contacturi() == b.contacturi();
}

// Times travel in whole seconds relative to the moment of sending: a copy
// read back may come out a second later than the original.
bool newer(uint64_t a, uint64_t b) { return a > b + 1; }

}  // namespace

void RegDataBase::noteRemoved(const std::string& aor, const ContactInfo& removed)
{
    // full: the day's old ones go, looked for once a minute at most
    if (removal_total >= max_removals && reg_now() >= removals_pruned + 60)
        pruneRemovals();
    auto it = removals.find(aor);
    if (it == removals.end()) {
        if (removal_total >= max_removals)
            return;  // full of removals of the last day: this one is only not remembered
        it = removals.emplace(aor, std::vector<ContactInfo>()).first;
    }
    for (ContactInfo& kept : it->second)
        if (same_registration(kept, removed)) {
            if (removed.lastupdate > kept.lastupdate)
                kept = removed;
            return;
        }
    if (removal_total >= max_removals)
        return;
    ContactInfo& c = it->second.emplace_back(removed);
    c.expires = 0;
    ++removal_total;
}

void RegDataBase::dropRemoved(RegInfo& info)
{
    auto it = removals.find(info.aor);
    if (it == removals.end())
        return;
    std::vector<ContactInfo>& gone = it->second;
    std::erase_if(info.contacts, [&](const ContactInfo& c) {
        for (size_t i = 0; i < gone.size(); ++i) {
            if (!same_registration(gone[i], c))
                continue;
            if (c.lastupdate && newer(gone[i].lastupdate, c.lastupdate))
                return true;  // an older copy of what was removed
            gone.erase(gone.begin() + static_cast<std::ptrdiff_t>(i));
            --removal_total;
            return false;
        }
        return false;
    });
    if (gone.empty())
        removals.erase(it);
}

void RegDataBase::writeRemovals(std::ostream& out) const
{
    uint64_t now = reg_now();
    for (const auto& [aor, gone] : removals) {
        RegInfo r;
        r.aor = aor;
        for (const ContactInfo& c : gone)
            if (c.lastupdate + removal_linger_s > now)
                r.contacts.push_back(c);
        if (!r.contacts.empty())
            r.write(out);
    }
}

void RegDataBase::pruneRemovals()
{
    uint64_t now = reg_now();
    removals_pruned = now;
    for (auto it = removals.begin(); it != removals.end();) {
        size_t had = it->second.size();
        std::erase_if(it->second, [now](const ContactInfo& c) { return c.lastupdate + removal_linger_s <= now; });
        removal_total -= had - it->second.size();
        it = it->second.empty() ? removals.erase(it) : std::next(it);
    }
}

size_t RegDataBase::erase(std::string_view aor)
{
    reg_record_t* record = table.find(aor);
    if (!record)
        return 0;
    table.erase(record);
    return 1;
}

RegInfo RegDataBase::at(std::string_view aor) const
{
    const reg_record_t* record = table.find(aor);
    if (!record)
        throw std::out_of_range("RegDataBase::at");
    return unpack(record, alike);
}

std::vector<RegInfo> RegDataBase::records() const
{
    std::vector<RegInfo> out;
    out.reserve(size());
    for (const reg_record_t* record : table.sorted())
        out.push_back(unpack(record, alike));
    return out;
}

bool RegDataBase::storedContacts(std::string_view aor, std::vector<stored_contact_t>* out) const
{
    out->clear();
    const reg_record_t* record = table.find(aor);
    if (!record)
        return false;
    size_t n = 0;
    const char* p = first_contact(record, &n);
    out->resize(n);
    for (auto& c : *out)
        p = get_contact(p, alike, &c);
    return true;
}

void RegDataBase::writeAll(std::ostream& out) const
{
    for (const reg_record_t* record : table.sorted())
        unpack(record, alike).write(out);
}
