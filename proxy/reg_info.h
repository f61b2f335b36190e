// The registration-sync agent's own copy of the proxy's registrations: one
// record per address of record with its contacts, written and read as the
// XML the sync protocol and the database file carry.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/expiry_queue.h"
#include "proxy/record_table.h"
#include "sip/proxy/packed_texts.h"
#include "sip/proxy/xml_tree.h"

// time() in whole seconds; tests put their own clock in (null restores time()).
uint64_t reg_now();
void reg_set_clock(time_t (*clock)());

// One contact of a record, its texts packed into one block: there is one of
// these for every registration.
class ContactInfo {
public:
    enum Text { ContactUri, ReceivedFrom, PublicAddress, Instance, RegId };

    uint64_t expires = 0;     // absolute, seconds since 1970; 0 = long expired
    uint64_t lastupdate = 0;  // absolute

    std::string_view text(Text which) const { return texts.at(which); }
    std::string_view contacturi() const { return text(ContactUri); }
    std::string_view receivedfrom() const { return text(ReceivedFrom); }
    std::string_view publicaddress() const { return text(PublicAddress); }
    std::string_view instance() const { return text(Instance); }
    std::string_view regid() const { return text(RegId); }
    // The Path header values as received, empty ones included.
    std::vector<std::string_view> sippath() const { return texts.list(); }

    void set(Text which, std::string_view value);
    void addSipPath(std::string_view value);
    // Every text the same (the times are not compared).
    bool sameTexts(const ContactInfo& o) const { return texts == o.texts; }
    // Every text in one packed form: equal forms, equal texts.
    std::string_view packedTexts() const { return texts.raw(); }
    void setPackedTexts(std::string_view packed) { texts = sipproxy::PackedTexts::fromRaw(packed); }

    // One <contactinfo> element with times relative to now.
    void write(std::ostream& out) const;
    // Fills the fields from the element's children; times stay relative.
    void parse(const sipproxy::XmlElement& element);

private:
    friend class RegInfo;
    sipproxy::PackedTexts texts;  // in Text order, the paths as the list
};

class RegInfo {
public:
    RegInfo() = default;
    RegInfo(RegInfo&&) = default;
    RegInfo& operator=(RegInfo&&) = default;

    std::string aor;
    // Insertion order, which carries no meaning but keeps runs repeatable.
    std::vector<ContactInfo> contacts;

    void write(std::ostream& out) const;
    // base: the moment the text was written (0: now). Contacts with expires 0
    // are dropped. A record left without aor or contacts is for the caller
    // to discard.
    void parse(const sipproxy::XmlElement& element, uint32_t base);
    // The same straight from the text of a record in the form the sync
    // writers give it (plain lower-case elements, blanks between them, the
    // five entities and CR's reference): a refresh costs no element tree.
    // False, and the record untouched, for any other text: xml_parse and
    // parse() read it then.
    bool read(std::string_view text, uint32_t base);
    void pruneExpired();
};

std::ostream& operator<<(std::ostream& out, const ContactInfo& contact);
std::ostream& operator<<(std::ostream& out, const RegInfo& info);

// A stored record: this, then the AOR and the contacts packed after it (see
// reg_info.cpp), one block for all.
struct reg_record_t {
    expiry_place_t queue;
    std::string_view key() const;  // the AOR
};

// What the database has of a contact, viewing the stored record.
struct stored_contact_t {
    uint64_t expires = 0;
    uint64_t lastupdate = 0;
    // The texts as ContactInfo::packedTexts() gives them, in three pieces:
    // the public address, which most contacts have alike, is kept once.
    std::string_view head, alike, tail;

    bool sameTexts(std::string_view packed) const;
    std::string texts() const;
};

// The records by AOR, each kept as one block and given out as copies.
class RegDataBase {
public:
    // What it keeps, as the proxy's location database does: records beyond
    // the first max_records AORs are refused, contacts beyond the first
    // max_contacts of a record dropped (each logged).
    size_t max_records = 20000;
    size_t max_contacts = 16;

    // Prunes the records that are due, then stores info under its AOR,
    // replacing any record there. info given back as stored (without the
    // contacts it dropped), or null when refused.
    std::unique_ptr<RegInfo> addRegInfo(std::unique_ptr<RegInfo> info);
    // Expired contacts go, then records without contacts: all of them.
    void prune();
    // Every record, by AOR.
    void writeAll(std::ostream& out) const;
    void clear();
    // Removes the record of aor (and its place in the queue).
    size_t erase(std::string_view aor);

    size_t size() const { return table.size(); }
    bool empty() const { return table.empty(); }
    size_t count(std::string_view aor) const { return table.find(aor) ? 1 : 0; }
    // A copy of the record of aor; std::out_of_range without one.
    RegInfo at(std::string_view aor) const;
    // Copies of every record, by AOR.
    std::vector<RegInfo> records() const;
    // The contacts of aor's record, in their order, into out (emptied first);
    // false without a record. The views hold until the record changes.
    bool storedContacts(std::string_view aor, std::vector<stored_contact_t>* out) const;

private:
    // Each record queued by the earliest expiry of its contacts (0 without
    // any), so that storing a record looks only at the records due instead
    // of walking them all.
    RecordTable<reg_record_t> table;
    // Public addresses (the proxy's own few) the records hold by number;
    // never dropped, bounded.
    std::vector<std::string> alike;
};

// The agent's database, used only by the registration-sync thread.
extern RegDataBase regDataBase;
