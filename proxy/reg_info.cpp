#include "proxy/reg_info.h"

#include <algorithm>
#include <cstdlib>

#include "core/log.h"

using sipproxy::XmlElement;
using sipproxy::xml_char_data_encode;

RegDataBase regDataBase;

namespace {
time_t (*reg_clock)() = nullptr;

uint64_t to_uint64(const std::string& text)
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
        if (contact.expires == 0)
            continue;
        contact.expires = base + contact.expires;
        contact.lastupdate = base - contact.lastupdate;
        contacts.push_back(std::move(contact));
    }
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

// Records looked at per store: more than one, so the queue keeps up with
// the stores, and few enough that a burst of expiries costs no store much.
constexpr int prune_per_store = 64;

uint64_t earliest_expiry(const RegInfo& info)
{
    uint64_t e = 0;
    for (size_t i = 0; i < info.contacts.size(); ++i)
        if (i == 0 || info.contacts[i].expires < e)
            e = info.contacts[i].expires;
    return e;
}

}  // namespace

void RegDataBase::enqueue(value_type& record)
{
    due.move(&record, static_cast<int64_t>(earliest_expiry(record.second)));
}

RegInfo* RegDataBase::addRegInfo(std::unique_ptr<RegInfo> info)
{
    uint64_t now = reg_now();
    for (int n = 0; n < prune_per_store; ++n) {
        value_type* record = due.due(static_cast<int64_t>(now));
        if (!record)
            break;
        record->second.pruneExpired();
        if (record->second.contacts.empty()) {
            due.remove(record);
            base_t::erase(find(record->first));
        } else {
            enqueue(*record);
        }
    }
    if (!info) {
        LOG(LOGF_WEB, 3, "RegDataBase::addRegInfo(): info id NULL");
        return nullptr;
    }
    auto it = find(info->aor);
    if (it == end() && size() >= max_records) {
        LOG(LOGF_WEB, 4, "registration database full: the record of %s refused", info->aor.c_str());
        return nullptr;
    }
    if (info->contacts.size() > max_contacts) {
        LOG(LOGF_WEB, 4, "record of %s: %zu contacts beyond %zu dropped", info->aor.c_str(),
            info->contacts.size() - max_contacts, max_contacts);
        info->contacts.resize(max_contacts);
    }
    if (it == end())
        it = try_emplace(std::string_view(info->aor)).first;
    expiry_place_t place = it->second.queue;  // the record's place, not the new one's
    it->second = std::move(*info);
    it->second.queue = place;
    // The key views the record's own aor again (the node and with it the
    // record stay where they are, so their place in the queue holds).
    auto node = extract(it);
    node.key() = node.mapped().aor;
    it = insert(std::move(node)).position;
    enqueue(*it);
    return &it->second;
}

void RegDataBase::prune()
{
    due.clear();
    for (auto it = begin(); it != end();) {
        it->second.queue = expiry_place_t();
        it->second.pruneExpired();
        if (it->second.contacts.empty()) {
            it = base_t::erase(it);
        } else {
            enqueue(*it);
            ++it;
        }
    }
}

void RegDataBase::clear()
{
    due.clear();
    base_t::clear();
}

size_t RegDataBase::erase(const std::string& aor)
{
    auto it = find(aor);
    if (it == end())
        return 0;
    due.remove(&*it);
    base_t::erase(it);
    return 1;
}

void RegDataBase::writeAll(std::ostream& out) const
{
    for (const auto& [aor, info] : *this)
        info.write(out);
}
