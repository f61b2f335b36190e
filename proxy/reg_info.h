// The registration-sync agent's own copy of the proxy's registrations: one
// record per address of record with its contacts, written and read as the
// XML the sync protocol and the database file carry.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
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
    // Contacts the text gave with expires 0: removed, lastupdate the time of
    // their removal. Never stored with the record.
    std::vector<ContactInfo> removed;

    void write(std::ostream& out) const;
    // base: the moment the text was written (0: now). Contacts with expires 0
    // go to removed. A record left without aor or contacts is for the caller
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

    // Removals are records too: a contact the proxy removed is kept, with
    // expires 0 and the time of its removal, for removal_linger_s (not
    // saved), so that an older copy of it (the agent's own, handed to the
    // proxy at its initial sync after an outage of the link; the
    // controller's) never brings it back: the newer wins.
    static constexpr uint64_t removal_linger_s = 86400;
    size_t max_removals = 20000;
    // Keeps removed (expires 0, lastupdate the time of the removal) unless a
    // newer removal of the same contact is kept.
    void noteRemoved(const std::string& aor, const ContactInfo& removed);
    // Takes the contacts older than a removal kept for them out of info, and
    // forgets the removals of the contacts it keeps. A contact without its
    // time of update (0) is kept.
    void dropRemoved(RegInfo& info);
    // Every removal kept, as records of contacts with expires 0, by AOR.
    void writeRemovals(std::ostream& out) const;
    size_t removalCount() const { return removal_total; }
    // Forgets removals older than removal_linger_s.
    void pruneRemovals();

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
    // By AOR; few and short-lived next to the records.
    std::map<std::string, std::vector<ContactInfo>, std::less<>> removals;
    size_t removal_total = 0;
    uint64_t removals_pruned = 0;  // when pruneRemovals last ran
};

// The agent's database, used only by the registration-sync thread.
extern RegDataBase regDataBase;
