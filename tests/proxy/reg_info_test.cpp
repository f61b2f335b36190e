// Registration records, their XML and the database file, in a scratch root
// with a clock of the test's own.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/stat.h>

#include "board/var_store.h"
#include "platform/paths.h"
#include "platform/wall_clock.h"
#include "proxy/expiry_queue.h"
#include "proxy/record_table.h"
#include "proxy/reg_info.h"
#include "proxy/regdb.h"
#include "support/log_capture.h"

namespace {

// Tests the registration records (RegInfo and ContactInfo), their XML form and its two readers,
// and the registration database, which replaces, prunes, bounds, saves, loads and publishes
// records. The test's clock comes from fake_now, and wall-clock changes made by a load are
// recorded in clock_sets instead of being applied. The database file lives under a scratch root
// made per test, and each test starts from an empty database and var store. At the end, expiry and
// record-table tests check ExpiryQueue and RecordTable against std::set and std::map under
// pseudo-random operations.
time_t fake_now = 1700000000;
time_t fake_clock() { return fake_now; }
std::vector<time_t> clock_sets;
// Records every time set and moves fake_now to it, so a later read of the clock sees the time a
// load set.
int fake_setter(const struct timeval* tv)
{
    clock_sets.push_back(tv->tv_sec);
    fake_now = tv->tv_sec;
    return 0;
}

ContactInfo contact(const std::string& uri, uint64_t expires, uint64_t lastupdate)
{
    ContactInfo c;
    c.set(ContactInfo::ContactUri, uri);
    c.expires = expires;
    // expires and lastupdate are absolute seconds; the XML holds them relative to the time of
    // writing.
    c.lastupdate = lastupdate;
    return c;
}

std::string written(const RegInfo& r)
{
    std::ostringstream o;
    o << r;
    return o.str();
}

RegInfo parsed(const std::string& text, uint32_t base)
{
    RegInfo r;
    // base is the time the relative values are added to; base 0 means the current clock.
    r.parse(sipproxy::xml_parse(text), base);
    return r;
}

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

class RegInfoTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fake_now = 1700000000;
        clock_sets.clear();
        reg_set_clock(fake_clock);
        platform_set_wall_clock_setter(fake_setter);
        // mkdtemp fills in the XXXXXX of this writable array; the lib directory is created for the
        // save path under the root.
        char dir[] = "/tmp/linegw-reginfo-XXXXXX";
        root = mkdtemp(dir);
        mkdir((root + "/lib").c_str(), 0755);
        // Paths such as /lib/linegw/regDataBase.xml are placed under this root, which is why log
        // messages name them without it.
        platform_set_root(root);
        regDataBase.clear();
        standaloneMode = false;
        MutexLock g(varStore.mutex);
        varStore.values.clear();
    }
    void TearDown() override
    {
        regDataBase.clear();
        reg_set_clock(nullptr);
        platform_set_wall_clock_setter(nullptr);
        platform_set_root("");
        // Write permission is restored first so that rm -rf is not stopped by permissions left by
        // a test.
        std::system(("chmod -R u+w " + root + "; rm -rf " + root).c_str());
    }
    std::map<std::string, std::string> published()
    {
        std::map<std::string, std::string> out;
        MutexLock g(varStore.mutex);
        for (const auto& [id, v] : varStore.values)
            out[id] = v.text;
        return out;
    }
    std::string root;
};

TEST_F(RegInfoTest, WritesRelativeTimesByteForByteAndParsesThemBack)
{
    RegInfo r;
    r.aor = "sip:201@10.0.0.5";
    // Expires in 3600 s and updated 20 s ago; these are written as 3600 and 20.
    auto c = contact("<sip:201@192.168.1.50:5060>", fake_now + 3600, fake_now - 20);
    c.set(ContactInfo::ReceivedFrom, "AAAAAAEAAAAAA8QTwKgBMg==");
    r.contacts.push_back(std::move(c));
    // lastupdate 5 s in the future is written as 0. An empty SIP path is not written.
    auto full = contact("sip:a@b", fake_now + 10, fake_now + 5);
    full.set(ContactInfo::PublicAddress, "pub");
    for (const char* p : {"<sip:p1;lr>", "", "<sip:p2;lr>"})
        full.addSipPath(p);
    full.set(ContactInfo::Instance, "<urn:uuid:1>");
    full.set(ContactInfo::RegId, "1");
    r.contacts.push_back(std::move(full));
    // Already expired, so written with expires 0. Its lastupdate of 0 is written as now minus 0,
    // 1700000000.
    r.contacts.push_back(contact("sip:gone@x", fake_now - 1, 0));
    const std::string text =
        "<reginfo>\r\n"
        "  <aor>sip:201@10.0.0.5</aor>\r\n"
        "  <contactinfo>\r\n"
        "    <contacturi>&lt;sip:201@192.168.1.50:5060&gt;</contacturi>\r\n"
        "    <expires>3600</expires>\r\n"
        "    <lastupdate>20</lastupdate>\r\n"
        "    <receivedfrom>AAAAAAEAAAAAA8QTwKgBMg==</receivedfrom>\r\n"
        "  </contactinfo>\r\n"
        "  <contactinfo>\r\n"
        "    <contacturi>sip:a@b</contacturi>\r\n"
        "    <expires>10</expires>\r\n"
        "    <lastupdate>0</lastupdate>\r\n"
        "    <publicaddress>pub</publicaddress>\r\n"
        "    <sippath>&lt;sip:p1;lr&gt;</sippath>\r\n"
        "    <sippath>&lt;sip:p2;lr&gt;</sippath>\r\n"
        "    <instance>&lt;urn:uuid:1&gt;</instance>\r\n"
        "    <regid>1</regid>\r\n"
        "  </contactinfo>\r\n"
        "  <contactinfo>\r\n"
        "    <contacturi>sip:gone@x</contacturi>\r\n"
        "    <expires>0</expires>\r\n"
        "    <lastupdate>1700000000</lastupdate>\r\n"
        "  </contactinfo>\r\n"
        "</reginfo>\r\n";
    EXPECT_EQ(written(r), text);

    RegInfo back = parsed(text, 5000);
    EXPECT_EQ(back.aor, "sip:201@10.0.0.5");
    // With base 5000 the values come back as 5000 + 3600 and 5000 - 20. The contact with expires 0
    // is not read back.
    ASSERT_EQ(back.contacts.size(), 2u);  // the expired one is dropped
    EXPECT_EQ(back.contacts[0].contacturi(), "<sip:201@192.168.1.50:5060>");
    EXPECT_EQ(back.contacts[0].expires, 5000u + 3600);
    EXPECT_EQ(back.contacts[0].lastupdate, 5000u - 20);
    EXPECT_EQ(back.contacts[0].receivedfrom(), "AAAAAAEAAAAAA8QTwKgBMg==");
    EXPECT_EQ(back.contacts[1].sippath(), (std::vector<std::string_view>{"<sip:p1;lr>", "<sip:p2;lr>"}));
    EXPECT_EQ(back.contacts[1].instance(), "<urn:uuid:1>");
    EXPECT_EQ(back.contacts[1].regid(), "1");
    EXPECT_EQ(back.contacts[1].publicaddress(), "pub");
    // Base 0 is now.
    EXPECT_EQ(parsed(text, 0).contacts[0].expires, uint64_t(fake_now) + 3600);
}

TEST_F(RegInfoTest, MarkupInTextsSurvivesAndTagsReadInAnyCase)
{
    RegInfo r;
    // Quotes, angle brackets and ampersands are escaped on writing and come back as they were,
    // including a literal "&amp;" in a contact.
    r.aor = "sip:a<&>'\"@x";
    r.contacts.push_back(contact("<sip:&amp;@y>", fake_now + 60, fake_now));
    RegInfo back = parsed(written(r), 0);
    EXPECT_EQ(back.aor, r.aor);
    ASSERT_EQ(back.contacts.size(), 1u);
    EXPECT_EQ(back.contacts[0].contacturi(), "<sip:&amp;@y>");

    // Tag names match in any case, and unknown tags such as useragent are ignored. EXPIRES 5 with
    // base 100 gives 105.
    RegInfo caps = parsed("<REGINFO><AOR>sip:x@y</AOR><ContactInfo><ContactUri>sip:c</ContactUri>"
                          "<EXPIRES>5</EXPIRES><useragent>ignored</useragent><regid></regid></ContactInfo></REGINFO>",
                          100);
    EXPECT_EQ(caps.aor, "sip:x@y");
    ASSERT_EQ(caps.contacts.size(), 1u);
    EXPECT_EQ(caps.contacts[0].contacturi(), "sip:c");
    EXPECT_EQ(caps.contacts[0].expires, 105u);
    EXPECT_EQ(caps.contacts[0].regid(), "");
}

TEST_F(RegInfoTest, AnyByteButControlCharactersComesBackAsItWas)
{
    RegInfo r;
    // Bytes that are not UTF-8, and CR, LF and TAB inside a text, come back as written.
    r.aor = "sip:j\xfcrgen@x";  // Latin-1, not UTF-8
    r.contacts.push_back(contact("\"J\xc3\xbcrgen\r\n\t\" <sip:c@y>", fake_now + 60, fake_now));
    RegInfo back = parsed(written(r), 0);
    EXPECT_EQ(back.aor, r.aor);
    ASSERT_EQ(back.contacts.size(), 1u);
    EXPECT_EQ(back.contacts[0].contacturi(), r.contacts[0].contacturi());
    // Only bytes below 0x20 other than TAB, CR and LF count as control characters. DEL and 0xff do
    // not.
    EXPECT_TRUE(sipproxy::xml_has_control(std::string("a\x01", 2)));
    EXPECT_TRUE(sipproxy::xml_has_control(std::string("a\0", 2)));
    EXPECT_FALSE(sipproxy::xml_has_control("a\t\r\n\x7f\xff"));
}

// A contact's texts share one block: each comes back as set, whatever its
// length (one, two or three length bytes) and whatever was set after it, and
// texts moved from one field to another make another contact.
TEST(ContactInfoTest, TextsComeBackAsSetAndCompareFieldByField)
{
    // 200 and 20000 bytes give lengths that need more than one length byte in the shared block.
    const std::string long1(200, 'a'), long2(20000, 'b');
    const std::vector<std::vector<std::string>> cases = {
        // contacturi, receivedfrom, publicaddress, instance, regid, paths...
        {"sip:1", "", "", "", ""},
        {"", "", "", "", "", ""},  // one empty path
        {"sip:2", long1, "pub", "<urn:uuid:1>", "1", "<sip:p1;lr>", "", long2},
        {long2, "", long1, "", "7"},
    };
    for (const auto& c : cases) {
        ContactInfo info;
        // the last field first, then the paths, then the rest
        info.set(ContactInfo::RegId, c[4]);
        for (size_t i = 5; i < c.size(); ++i)
            info.addSipPath(c[i]);
        for (int f = 0; f < 4; ++f)
            info.set(static_cast<ContactInfo::Text>(f), c[f]);
        ContactInfo copy;
        // Copy assignment is checked too, and must give the same texts as the original.
        copy = info;
        for (const ContactInfo* x : {&info, &copy}) {
            for (int f = 0; f < 5; ++f)
                EXPECT_EQ(x->text(static_cast<ContactInfo::Text>(f)), c[f]) << f;
            EXPECT_EQ(x->sippath(), std::vector<std::string_view>(c.begin() + 5, c.end()));
        }
        EXPECT_TRUE(copy.sameTexts(info));
        // one text changed, or a path more: another contact
        ContactInfo other = info;
        other.set(ContactInfo::Instance, "<urn:uuid:2>");
        EXPECT_FALSE(other.sameTexts(info));
        other = info;
        other.addSipPath("");
        EXPECT_FALSE(other.sameTexts(info));
    }
    ContactInfo a, b;
    a.set(ContactInfo::ReceivedFrom, "x");
    b.set(ContactInfo::PublicAddress, "x");
    // The same text in another field is a different contact; an emptied field equals a field never
    // set.
    EXPECT_FALSE(a.sameTexts(b));
    a.set(ContactInfo::ReceivedFrom, "");
    EXPECT_TRUE(a.sameTexts(ContactInfo()));
}

TEST_F(RegInfoTest, RecordsWithoutOneAorOrWithUnusableContactsAreLeftForTheCallerToDiscard)
{
    LogCapture log;
    struct {
        const char* text;
        const char* aor;
        size_t contacts;
        const char* logged;
    } cases[] = {
        {"<reginfo><aor>a</aor><aor>b</aor><contactinfo><expires>5</expires></contactinfo></reginfo>", "a", 0,
         "multiple <aor> in <reginfo>"},
        {"<reginfo><aor></aor><contactinfo><expires>5</expires></contactinfo></reginfo>", "", 0,
         "empty <aor> in <reginfo>"},
        {"<reginfo><contactinfo><expires>5</expires></contactinfo></reginfo>", "", 0, "no <aor> in <reginfo>"},
        {"<reginfo></reginfo>", "", 0, "no <aor> in <reginfo>"},
        {"<reginfo><aor>a</aor><contactinfo><expires>x</expires></contactinfo>"
         "<contactinfo><expires>0</expires></contactinfo><contactinfo/></reginfo>",
         "a", 0, nullptr},
    };
    // With base 10, every case ends with no contacts. The first four get the logged reason for the
    // missing or repeated aor. The last has an unreadable expires, an expires of 0 and an empty
    // contactinfo.
    for (const auto& c : cases) {
        RegInfo r = parsed(c.text, 10);
        EXPECT_EQ(r.aor, c.aor) << c.text;
        EXPECT_EQ(r.contacts.size(), c.contacts) << c.text;
        if (c.logged) {
            EXPECT_TRUE(log.contains(c.logged)) << c.text;
        }
    }
    // An unclosed element, a DOCTYPE entity, 40 stray '<' and 40 levels of nesting each throw
    // XmlError.
    EXPECT_THROW(sipproxy::xml_parse("<reginfo><aor>a</reginfo>"), sipproxy::XmlError);
    EXPECT_THROW(sipproxy::xml_parse("<!DOCTYPE r [<!ENTITY a 'x'>]><reginfo><aor>&a;</aor></reginfo>"),
                 sipproxy::XmlError);
    EXPECT_THROW(sipproxy::xml_parse(std::string(40, '<') + "a"), sipproxy::XmlError);
    std::string deep;
    for (int i = 0; i < 40; ++i)
        deep += "<a>";
    for (int i = 0; i < 40; ++i)
        deep += "</a>";
    EXPECT_THROW(sipproxy::xml_parse(deep), sipproxy::XmlError);
}

// Every one-byte change of text: each byte replaced by, and each position
// given, one of chars or a NUL.
void add_mutations(const std::string& text, std::string_view chars, std::vector<std::string>* out)
{
    // For a text of n bytes and k chars, 2·n·(k+1) variants come out, e.g. 10 chars give 22 per
    // byte.
    std::string all(chars);
    all += '\0';
    for (size_t i = 0; i < text.size(); ++i)
        for (char c : all) {
            std::string m = text;
            m[i] = c;
            out->push_back(m);
            m = text;
            m.insert(i, 1, c);
            out->push_back(m);
        }
}

bool same_tree(const sipproxy::XmlElement& a, const sipproxy::XmlElement& b)
{
    // Trees are equal when tag, value, has_value and child count match at every level, compared
    // recursively in order.
    if (a.tag != b.tag || a.value != b.value || a.has_value != b.has_value || a.children.size() != b.children.size())
        return false;
    for (size_t i = 0; i < a.children.size(); ++i)
        if (!same_tree(a.children[i], b.children[i]))
            return false;
    return true;
}

// Plain documents are read directly; whatever the direct reader takes, it
// reads as expat does, and what it does not take goes to expat.
TEST_F(RegInfoTest, PlainDocumentsReadAsExpatReadsThem)
{
    const std::string record =
        "<reginfo>\r\n  <aor>sip:a&amp;b@x</aor>\r\n  <contactinfo>\r\n    <contacturi>sip:&lt;1&gt;&#13;\xe9</contacturi>\r\n"
        "    <expires>3600</expires>\r\n  </contactinfo>\r\n</reginfo>\r\n";
    std::vector<std::string> cases = {record, "<a>x\r\ny\rz\n</a>", "<a>&#233;&#x41;&#13;&#9;&quot;&apos;</a>",
                                      "<a> <b></b> tail</a>", "<a>lead<b>1</b><c/></a>", "<a b='1'>x</a>",
                                      "<a><!-- c --></a>", "<?xml version='1.0'?><a>x</a>", "<a>]]></a>",
                                      "<a>&foo;</a>", "<a>&#1;</a>", "<a>&#256;</a>", "<a></b>", "<a>x</a>junk",
                                      "<a>x</a><b/>", std::string("<a>\0</a>", 8), "<a>\x01</a>", "text", "",
                                      "  <A>x</a>", "<a:b>x</a:b>", "<a >x</a>", "\xef\xbb\xbf<a>x</a>"};
    add_mutations(record, "<>&/ \r];#x", &cases);
    int taken = 0;
    for (const auto& text : cases) {
        sipproxy::XmlElement direct;
        // The direct reader may decline a text; the text must then be left to expat, so only
        // accepted texts are compared.
        bool took = sipproxy::xml_parse_plain(text, &direct);
        taken += took;
        sipproxy::XmlElement general;
        bool parsed = true;
        try {
            general = sipproxy::xml_parse_expat(text);
        } catch (const sipproxy::XmlError&) {
            parsed = false;
        }
        if (took) {
            // Whatever the direct reader accepts, expat must also accept and read into the same
            // tree.
            EXPECT_TRUE(parsed && same_tree(direct, general)) << text;
        }
    }
    EXPECT_GT(taken, 100);   // the record and most of its variants go the direct way
    sipproxy::XmlElement r;
    ASSERT_TRUE(sipproxy::xml_parse_plain(record, &r));
    // Child 1 is contactinfo and its child 0 is contacturi: entities are decoded, &#13; stays a CR
    // and the byte 0xe9 is kept.
    EXPECT_EQ(r.children[1].children[0].value, "sip:<1>\r\xe9");
}

// The agent reads the records of the proxy's peer straight from their text;
// whatever that reader takes, it reads as the element tree does, and what it
// does not take is left to the tree.
TEST_F(RegInfoTest, RecordsReadStraightFromTheirTextReadAsTheirTreeDoes)
{
    const std::string record =
        "<reginfo>\r\n  <aor>sip:a&amp;b@x</aor>\r\n  <contactinfo>\r\n"
        "    <contacturi>&lt;sip:1@[2001:db8::5]:5060;x=&quot;y&quot;&gt;&#13;\xe9</contacturi>\r\n"
        "    <expires>3600</expires>\r\n    <lastupdate>20</lastupdate>\r\n"
        "    <receivedfrom>UDP:10.0.0.2:5062</receivedfrom>\r\n    <publicaddress>10.0.0.1:5060</publicaddress>\r\n"
        "    <sippath>&lt;sip:p1;lr&gt;</sippath>\r\n    <sippath>&apos;p2&apos;</sippath>\r\n"
        "    <instance>&lt;urn:uuid:1&gt;</instance>\r\n    <regid>1</regid>\r\n  </contactinfo>\r\n"
        "  <contactinfo>\r\n    <contacturi>sip:2</contacturi>\r\n    <expires>60</expires>\r\n"
        "    <lastupdate>0</lastupdate>\r\n  </contactinfo>\r\n</reginfo>\r\n";
    std::vector<std::string> cases = {record, "<reginfo><aor>a</aor></reginfo>",
                                      "<reginfo><aor>a</aor><aor>b</aor></reginfo>", "<REGINFO><aor>a</aor></REGINFO>",
                                      "<reginfo><aor>a</aor><contactinfo><x>1</x><expires>5</expires>"
                                      "<expires></expires></contactinfo></reginfo>"};
    add_mutations(record, "<>&/ \r];#x0", &cases);
    int taken = 0;
    for (const auto& text : cases) {
        RegInfo direct;
        // A text the direct reader declines must leave the record empty, so the caller can fall
        // back to the tree.
        if (!direct.read(text, 1700000000)) {
            EXPECT_TRUE(direct.aor.empty() && direct.contacts.empty()) << text;
            continue;
        }
        ++taken;
        sipproxy::XmlElement root;
        ASSERT_NO_THROW(root = sipproxy::xml_parse(text)) << text;
        EXPECT_TRUE(root.is("reginfo")) << text;
        RegInfo tree;
        tree.parse(root, 1700000000);
        // The agreement is checked on the written form, the packed texts and both absolute times
        // of each contact.
        EXPECT_EQ(written(direct), written(tree)) << text;
        ASSERT_EQ(direct.contacts.size(), tree.contacts.size()) << text;
        for (size_t i = 0; i < direct.contacts.size(); ++i) {
            EXPECT_TRUE(direct.contacts[i].sameTexts(tree.contacts[i])) << text;
            EXPECT_EQ(direct.contacts[i].expires, tree.contacts[i].expires) << text;
            EXPECT_EQ(direct.contacts[i].lastupdate, tree.contacts[i].lastupdate) << text;
        }
    }
    EXPECT_GT(taken, 500);  // the record and most of its variants
    RegInfo r;
    ASSERT_TRUE(r.read(record, 1700000000));
    ASSERT_EQ(r.contacts.size(), 2u);
    EXPECT_EQ(r.aor, "sip:a&b@x");
    EXPECT_EQ(r.contacts[0].contacturi(), "<sip:1@[2001:db8::5]:5060;x=\"y\">\r\xe9");
    EXPECT_EQ(r.contacts[0].sippath(), (std::vector<std::string_view>{"<sip:p1;lr>", "'p2'"}));
    // Relative times are read against 1700000000: expires 3600 ahead, lastupdate 20 back.
    EXPECT_EQ(r.contacts[0].expires, 1700000000u + 3600);
    EXPECT_EQ(r.contacts[0].lastupdate, 1700000000u - 20);
}

TEST_F(RegInfoTest, DatabaseReplacesWholeRecordsAndPrunes)
{
    auto a = std::make_unique<RegInfo>();
    a->aor = "sip:a@x";
    a->contacts.push_back(contact("sip:1", fake_now + 100, 0));
    a->contacts.push_back(contact("sip:2", fake_now + 100, 0));
    regDataBase.addRegInfo(std::move(a));
    auto b = std::make_unique<RegInfo>();
    b->aor = "sip:a@x";
    // A second record for the same aor replaces the whole first one. A contact expiring at the
    // current second is not yet expired.
    b->contacts.push_back(contact("sip:3", fake_now, 0));  // expires this very second: stays
    regDataBase.addRegInfo(std::move(b));
    ASSERT_EQ(regDataBase.size(), 1u);
    ASSERT_EQ(regDataBase.at("sip:a@x").contacts.size(), 1u);
    EXPECT_EQ(regDataBase.at("sip:a@x").contacts[0].contacturi(), "sip:3");

    auto empty = std::make_unique<RegInfo>();
    empty->aor = "sip:e@x";
    regDataBase.addRegInfo(std::move(empty));
    EXPECT_EQ(regDataBase.size(), 2u);  // stored until the next prune
    LogCapture log;
    // A null record is logged and refused. The call still prunes the stored record with no
    // contacts, so the size falls from 2 to 1.
    regDataBase.addRegInfo(nullptr);
    EXPECT_TRUE(log.contains("RegDataBase::addRegInfo(): info id NULL"));
    EXPECT_EQ(regDataBase.size(), 1u);
    fake_now += 1;
    // One second later sip:3 has expired, so the prune leaves nothing.
    regDataBase.prune();
    EXPECT_TRUE(regDataBase.empty());
}

// Public addresses are kept once for the records that have them alike (up
// to a bound); every contact's texts come back byte for byte whatever its
// address: shared, empty, too long to share, one of more than are shared,
// with texts after it or none.
TEST_F(RegInfoTest, ContactsComeBackWithTheirPublicAddresses)
{
    // Eighty-five addresses: a shared-looking one, an empty one, one of 64 and one of 65 bytes, an
    // IPv6 one and 80 more. Each contact picks one by (i + k) mod 85.
    std::vector<std::string> addresses = {"10.0.0.1:5060", "", std::string(64, 'p'), std::string(65, 'q'),
                                          "[2001:db8::1]:5060"};
    for (int i = 0; i < 80; ++i)
        addresses.push_back("192.0.2." + std::to_string(i) + ":5060");
    std::map<std::string, std::vector<ContactInfo>> kept;
    for (size_t i = 0; i < addresses.size(); ++i) {
        auto r = std::make_unique<RegInfo>();
        r->aor = "sip:u" + std::to_string(i) + "@x";
        // Records get 1 to 3 contacts by i mod 3. The second contact has a RegId after the
        // address, and the third has a SIP path.
        for (size_t k = 0; k < 1 + i % 3; ++k) {
            ContactInfo c = contact("sip:u" + std::to_string(i) + "-" + std::to_string(k) + "@10.0.0.2",
                                    fake_now + 100, fake_now);
            c.set(ContactInfo::ReceivedFrom, "UDP:10.0.0.2:5062");
            c.set(ContactInfo::PublicAddress, addresses[(i + k) % addresses.size()]);
            if (k == 1)
                c.set(ContactInfo::RegId, "1");  // a text after the address
            if (k == 2)
                c.addSipPath("<sip:edge@10.0.0.9;lr>");
            r->contacts.push_back(c);
        }
        kept[r->aor] = r->contacts;
        ASSERT_NE(regDataBase.addRegInfo(std::move(r)), nullptr);
    }
    std::vector<stored_contact_t> stored;
    for (const auto& [aor, contacts] : kept) {
        RegInfo back = regDataBase.at(aor);
        ASSERT_EQ(back.contacts.size(), contacts.size()) << aor;
        ASSERT_TRUE(regDataBase.storedContacts(aor, &stored)) << aor;
        ASSERT_EQ(stored.size(), contacts.size()) << aor;
        for (size_t k = 0; k < contacts.size(); ++k) {
            std::string_view packed = contacts[k].packedTexts();
            EXPECT_EQ(back.contacts[k].packedTexts(), packed) << aor << " " << k;
            EXPECT_EQ(back.contacts[k].publicaddress(), contacts[k].publicaddress()) << aor;
            EXPECT_EQ(stored[k].texts(), packed) << aor << " " << k;
            EXPECT_TRUE(stored[k].sameTexts(packed)) << aor << " " << k;
            ContactInfo other = contacts[k];
            other.set(ContactInfo::PublicAddress, std::string(other.publicaddress()) + "0");
            // An address one byte longer must not compare equal, so the comparison really covers
            // the stored address.
            EXPECT_FALSE(stored[k].sameTexts(other.packedTexts())) << aor << " " << k;
        }
    }
}

// Stores prune only the records that are due: a record refreshed since is
// not taken for its old expiry, and a burst of expiries leaves over a few
// stores.
TEST_F(RegInfoTest, StoresPruneTheRecordsDueByTheirLatestExpiry)
{
    auto record = [](const std::string& aor, uint64_t expires) {
        auto r = std::make_unique<RegInfo>();
        r->aor = aor;
        r->contacts.push_back(contact("sip:" + aor, expires, 0));
        return r;
    };
    // The refresh moves sip:kept to fake_now + 100, so its first expiry at fake_now + 10 must not
    // prune it.
    regDataBase.addRegInfo(record("sip:kept@x", fake_now + 10));
    regDataBase.addRegInfo(record("sip:kept@x", fake_now + 100));  // refreshed
    for (int i = 0; i < 300; ++i)
        regDataBase.addRegInfo(record("sip:burst" + std::to_string(i) + "@x", fake_now + 20));
    // Fifty seconds on, all 300 burst records (at +20) are due. Within ten later stores they are
    // gone and only kept and new remain.
    fake_now += 50;
    for (int i = 0; i < 10; ++i)
        regDataBase.addRegInfo(record("sip:new@x", fake_now + 100));
    ASSERT_EQ(regDataBase.size(), 2u);
    EXPECT_EQ(regDataBase.count("sip:kept@x"), 1u);
    EXPECT_EQ(regDataBase.count("sip:new@x"), 1u);

    // what was cleared is not pruned from under a new record of that name
    regDataBase.clear();
    // kept had an expiry at the old now + 100. Sixty seconds later (110 s after its first store)
    // that old entry is past, yet the new kept stays, because clear dropped the queued entries.
    regDataBase.addRegInfo(record("sip:kept@x", fake_now + 100));
    fake_now += 60;
    regDataBase.addRegInfo(record("sip:other@x", fake_now + 100));
    EXPECT_EQ(regDataBase.count("sip:kept@x"), 1u);
    // Now 110 s after this store, past its expiry at +100, so it is pruned.
    fake_now += 50;
    regDataBase.addRegInfo(record("sip:other@x", fake_now + 100));
    EXPECT_EQ(regDataBase.count("sip:kept@x"), 0u);

    // an erased record (a de-registration) leaves the queue with it
    regDataBase.addRegInfo(record("sip:gone@x", fake_now + 10));
    // Erasing returns the count removed: 1, then 0 for an aor already gone.
    EXPECT_EQ(regDataBase.erase("sip:gone@x"), 1u);
    EXPECT_EQ(regDataBase.erase("sip:gone@x"), 0u);
    fake_now += 20;
    regDataBase.addRegInfo(record("sip:other@x", fake_now + 100));
    // Its old expiry passes without effect, and only sip:other remains.
    EXPECT_EQ(regDataBase.count("sip:gone@x"), 0u);
    EXPECT_EQ(regDataBase.size(), 1u);
}

// No more records, and contacts per record, than the proxy's location
// database takes: a file or a peer cannot grow it without bound.
TEST_F(RegInfoTest, DatabaseIsBounded)
{
    regDataBase.max_records = 2;
    regDataBase.max_contacts = 2;
    auto record = [](const std::string& aor, int contacts) {
        auto r = std::make_unique<RegInfo>();
        r->aor = aor;
        for (int i = 0; i < contacts; ++i)
            r->contacts.push_back(contact("sip:" + std::to_string(i), fake_now + 100, 0));
        return r;
    };
    LogCapture log;
    regDataBase.addRegInfo(record("sip:a@x", 3));
    regDataBase.addRegInfo(record("sip:b@x", 1));
    regDataBase.addRegInfo(record("sip:c@x", 1));
    // A database at its limit still takes a new record for an aor it holds. A new aor is refused,
    // and a record with too many contacts keeps only the first max_contacts.
    regDataBase.addRegInfo(record("sip:b@x", 2));  // a record it has may still change
    EXPECT_TRUE(log.contains("record of sip:a@x: 1 contacts beyond 2 dropped"));
    EXPECT_TRUE(log.contains("registration database full: the record of sip:c@x refused"));
    ASSERT_EQ(regDataBase.size(), 2u);
    EXPECT_EQ(regDataBase.at("sip:a@x").contacts.size(), 2u);
    EXPECT_EQ(regDataBase.at("sip:b@x").contacts.size(), 2u);
    // The limits are set back from a default-constructed database so later tests see the defaults.
    regDataBase.max_records = RegDataBase().max_records;
    regDataBase.max_contacts = RegDataBase().max_contacts;
}

// A file with more records than the database holds: the first are loaded
// and published, the rest refused and neither published nor touched again.
TEST_F(RegInfoTest, AFileBeyondTheLimitLoadsAndPublishesWhatFits)
{
    for (const char* aor : {"sip:201@h", "sip:202@h", "sip:203@h"}) {
        auto r = std::make_unique<RegInfo>();
        r->aor = aor;
        r->contacts.push_back(contact("sip:c", fake_now + 60, fake_now));
        ASSERT_NE(regDataBase.addRegInfo(std::move(r)), nullptr);
    }
    ASSERT_TRUE(regdb_save());
    regDataBase.clear();
    regDataBase.max_records = 2;
    LogCapture log;
    regdb_load();
    // The limit is restored only after the load, so the load runs with 2.
    regDataBase.max_records = RegDataBase().max_records;
    EXPECT_TRUE(log.contains("registration database full: the record of sip:203@h refused"));
    EXPECT_EQ(regDataBase.size(), 2u);
    std::set<std::string> texts;
    for (const auto& [id, text] : published())
        texts.insert(text);
    // exp is relative to the current time, here 60; name is the user part of the aor.
    EXPECT_EQ(texts, (std::set<std::string>{R"({"cont":"sip:c","exp":60,"name":"201"})",
                                            R"({"cont":"sip:c","exp":60,"name":"202"})"}));
}

TEST_F(RegInfoTest, SaveWritesTheFileByteForByteAndLoadBringsItBack)
{
    {
        LogCapture log;
        ASSERT_TRUE(regdb_save());
        EXPECT_TRUE(log.contains("registration database saved to /lib/linegw/regDataBase.xml"));
    }
    const std::string path = root + "/lib/linegw/regDataBase.xml";
    // An empty database still writes the timestamp of the current clock.
    EXPECT_EQ(read_file(path), "<regDataBase>\r\n<timestamp>1700000000</timestamp>\r\n</regDataBase>\r\n");

    for (const char* aor : {"sip:202@10.0.0.5", "sip:201@10.0.0.5"}) {
        auto r = std::make_unique<RegInfo>();
        r->aor = aor;
        r->contacts.push_back(contact(std::string("<") + aor + ">", fake_now + 3600, fake_now - 20));
        regDataBase.addRegInfo(std::move(r));
    }
    ASSERT_TRUE(regdb_save());
    const std::string file =
        "<regDataBase>\r\n<timestamp>1700000000</timestamp>\r\n"
        "<reginfo>\r\n  <aor>sip:201@10.0.0.5</aor>\r\n  <contactinfo>\r\n"
        "    <contacturi>&lt;sip:201@10.0.0.5&gt;</contacturi>\r\n    <expires>3600</expires>\r\n"
        "    <lastupdate>20</lastupdate>\r\n  </contactinfo>\r\n</reginfo>\r\n"
        "<reginfo>\r\n  <aor>sip:202@10.0.0.5</aor>\r\n  <contactinfo>\r\n"
        "    <contacturi>&lt;sip:202@10.0.0.5&gt;</contacturi>\r\n    <expires>3600</expires>\r\n"
        "    <lastupdate>20</lastupdate>\r\n  </contactinfo>\r\n</reginfo>\r\n"
        "</regDataBase>\r\n";
    // Records are written in aor order (201 before 202, though 202 was added first), and no .tmp
    // file is left after a save.
    EXPECT_EQ(read_file(path), file);
    struct stat st;
    EXPECT_NE(stat((path + ".tmp").c_str(), &st), 0);

    // Restarted 100 s later: the contacts count from the time of writing.
    fake_now += 100;
    regDataBase.clear();
    LogCapture log;
    regdb_load();
    EXPECT_TRUE(log.contains("2 object(s) loaded"));
    ASSERT_EQ(regDataBase.size(), 2u);
    EXPECT_EQ(regDataBase.at("sip:201@10.0.0.5").contacts[0].expires, 1700000000u + 3600);
    EXPECT_TRUE(clock_sets.empty());
    // Numbered by a counter of the load's own (129 for the first after start-up).
    std::vector<std::string> texts;
    for (const auto& [id, text] : published()) {
        // Published ids start with ".1.".
        EXPECT_EQ(id.rfind(".1.", 0), 0u) << id;
        texts.push_back(text);
    }
    EXPECT_EQ(texts, (std::vector<std::string>{R"({"cont":"<sip:201@10.0.0.5>","exp":3500,"name":"201"})",
                                               R"({"cont":"<sip:202@10.0.0.5>","exp":3500,"name":"202"})"}));
}

TEST_F(RegInfoTest, LoadSetsAClockThatIsBehindForward)
{
    mkdir((root + "/lib/linegw").c_str(), 0755);
    write_file(root + "/lib/linegw/regDataBase.xml",
               "<regDataBase>\r\n<timestamp>1000</timestamp>\r\n<reginfo>\r\n  <aor>sip:201@h</aor>\r\n"
               "  <contactinfo>\r\n    <contacturi>sip:c</contacturi>\r\n    <expires>60</expires>\r\n"
               "    <lastupdate>0</lastupdate>\r\n  </contactinfo>\r\n  <contactinfo>\r\n"
               "    <contacturi>sip:zero</contacturi>\r\n    <expires>0</expires>\r\n"
               "    <lastupdate>0</lastupdate>\r\n  </contactinfo>\r\n</reginfo>\r\n</regDataBase>\r\n");
    // The file's timestamp 1000 is 500 s ahead of the clock, so the load sets the clock to 1000.
    // The contact's expiry becomes 1000 + 60 = 1060, and the contact with expires 0 is dropped.
    fake_now = 500;
    LogCapture log;
    regdb_load();
    EXPECT_TRUE(log.contains("file timestamp is 500 sec in the future"));
    EXPECT_EQ(clock_sets, std::vector<time_t>{1000});
    ASSERT_EQ(regDataBase.size(), 1u);
    ASSERT_EQ(regDataBase.at("sip:201@h").contacts.size(), 1u);
    EXPECT_EQ(regDataBase.at("sip:201@h").contacts[0].expires, 1060u);
    EXPECT_EQ(published().begin()->second, R"({"cont":"sip:c","exp":60,"name":"201"})");
}

// A damaged timestamp (more digits than a time has) is no time: the clock
// stays, and the records count from now.
TEST_F(RegInfoTest, ATimestampThatIsNoTimeLeavesTheClock)
{
    mkdir((root + "/lib/linegw").c_str(), 0755);
    for (const char* stamp : {"34018000000000172800", "4294967296"}) {
        write_file(root + "/lib/linegw/regDataBase.xml",
                   std::string("<regDataBase>\r\n<timestamp>") + stamp +
                       "</timestamp>\r\n<reginfo>\r\n  <aor>sip:201@h</aor>\r\n  <contactinfo>\r\n"
                       "    <contacturi>sip:c</contacturi>\r\n    <expires>60</expires>\r\n"
                       "  </contactinfo>\r\n</reginfo>\r\n</regDataBase>\r\n");
        LogCapture log;
        regdb_load();
        // The log shows at most the first 20 characters. The clock is not set, and expiry counts
        // from now, fake_now + 60.
        EXPECT_TRUE(log.contains("file timestamp " + std::string(stamp).substr(0, 20) + " is no time: ignored")) << stamp;
        EXPECT_TRUE(clock_sets.empty()) << stamp;
        ASSERT_EQ(regDataBase.size(), 1u);
        EXPECT_EQ(regDataBase.at("sip:201@h").contacts[0].expires, uint64_t(fake_now) + 60) << stamp;
    }
}

TEST_F(RegInfoTest, MissingBrokenOrForeignFilesLoadNothing)
{
    struct {
        const char* content;  // null: no file
        const char* logged;
    } cases[] = {
        {nullptr, "no saved regDataBase found"},
        {"", "no saved regDataBase found"},
        {"<other/>", "no saved regDataBase found"},
        {"<regDataBase><timestamp>5", "exception caught"},
    };
    mkdir((root + "/lib/linegw").c_str(), 0755);
    for (const auto& c : cases) {
        // Any file from the previous case is removed first, so the null case really has no file.
        unlink((root + "/lib/linegw/regDataBase.xml").c_str());
        if (c.content)
            write_file(root + "/lib/linegw/regDataBase.xml", c.content);
        LogCapture log;
        regdb_load();
        EXPECT_TRUE(log.contains(c.logged)) << (c.content ? c.content : "no file");
        EXPECT_TRUE(regDataBase.empty());
        EXPECT_TRUE(clock_sets.empty());
    }
}

// A file cut short (a flash that lost its end) keeps the records that are
// whole before the cut, and is kept aside before the first save over it.
TEST_F(RegInfoTest, AFileCutShortKeepsItsWholeRecordsAndIsKeptAsideAtTheFirstSave)
{
    for (const char* aor : {"sip:201@h", "sip:202@h", "sip:203@h"}) {
        auto r = std::make_unique<RegInfo>();
        r->aor = aor;
        r->contacts.push_back(contact("sip:c", fake_now + 60, fake_now));
        regDataBase.addRegInfo(std::move(r));
    }
    ASSERT_TRUE(regdb_save());
    const std::string path = root + "/lib/linegw/regDataBase.xml";
    const std::string whole = read_file(path);
    struct {
        size_t cut;  // bytes lost at the end
        size_t loaded;
    } cases[] = {{3, 3}, {whole.size() - whole.find("sip:203@h"), 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cut);
        std::string damaged = whole.substr(0, whole.size() - c.cut);
        write_file(path, damaged);
        unlink((path + ".unreadable").c_str());
        regDataBase.clear();
        LogCapture log;
        regdb_load();
        EXPECT_TRUE(log.contains("exception caught"));
        EXPECT_TRUE(log.contains(std::to_string(c.loaded) + " object(s) loaded"));
        EXPECT_EQ(regDataBase.size(), c.loaded);
        // The first save after a damaged load keeps the damaged file as .unreadable. The second
        // save writes no .unreadable.1.
        ASSERT_TRUE(regdb_save());
        EXPECT_TRUE(log.contains("/lib/linegw/regDataBase.xml could not be read whole at start-up: kept as "
                                 "/lib/linegw/regDataBase.xml.unreadable"));
        EXPECT_EQ(read_file(path + ".unreadable"), damaged);
        ASSERT_TRUE(regdb_save());  // once
        struct stat st;
        EXPECT_NE(stat((path + ".unreadable.1").c_str(), &st), 0);
        regDataBase.clear();
        // The saved file holds just the records that loaded, so reloading gives the same count.
        regdb_load();
        EXPECT_EQ(regDataBase.size(), c.loaded);
    }
}

TEST_F(RegInfoTest, AFailedSaveIsReportedAndKeepsTheOldFile)
{
    auto r = std::make_unique<RegInfo>();
    r->aor = "sip:201@h";
    r->contacts.push_back(contact("sip:c", fake_now + 60, fake_now));
    regDataBase.addRegInfo(std::move(r));
    ASSERT_TRUE(regdb_save());
    const std::string path = root + "/lib/linegw/regDataBase.xml";
    std::string before = read_file(path);
    // The temporary file cannot be created: a directory is in its way.
    mkdir((path + ".tmp").c_str(), 0755);
    regDataBase.clear();
    LogCapture log;
    EXPECT_FALSE(regdb_save());
    EXPECT_TRUE(log.contains("cannot save registration database to /lib/linegw/regDataBase.xml"));
    EXPECT_FALSE(log.contains("registration database saved"));
    EXPECT_EQ(read_file(path), before);
    // A save cut short leaves only its temporary file; the saved file loads.
    rmdir((path + ".tmp").c_str());
    // A partial .tmp left beside the saved file is ignored by the load, which reads the saved
    // file.
    write_file(path + ".tmp", "<regDataBase>\r\n<timestamp>17");
    regdb_load();
    EXPECT_EQ(regDataBase.size(), 1u);
}

TEST_F(RegInfoTest, AnAorThatIsNoSipUriStillLoadsWithTheRecordsAfterIt)
{
    for (const char* aor : {"abc", "sip:201@h"}) {
        auto r = std::make_unique<RegInfo>();
        r->aor = aor;
        r->contacts.push_back(contact("sip:c", fake_now + 60, fake_now));
        regDataBase.addRegInfo(std::move(r));
    }
    ASSERT_TRUE(regdb_save());
    regdb_load();
    EXPECT_EQ(regDataBase.size(), 2u);
    std::set<std::string> texts;
    for (const auto& [id, text] : published())
        texts.insert(text);
    // An aor that is no SIP URI is published with an empty name and does not stop the records
    // after it.
    EXPECT_EQ(texts, (std::set<std::string>{R"({"cont":"sip:c","exp":60,"name":""})",
                                            R"({"cont":"sip:c","exp":60,"name":"201"})"}));
}

}  // namespace

// The queue both tables expire from: whatever is added, moved and removed,
// it hands out exactly the entries due, by the second, as an ordered set would.
TEST(ExpiryQueueTest, HandsOutWhatAnOrderedSetWould)
{
    struct entry_t {
        expiry_place_t place;
        int id = 0;
    };
    struct place_of {
        // The queue reaches each entry's expiry_place_t through this functor.
        expiry_place_t& operator()(entry_t& e) const { return e.place; }
    };
    std::vector<entry_t> entries(300);
    ExpiryQueue<entry_t, place_of> queue;
    std::set<std::pair<int64_t, int>> want;
    unsigned seed = 42;
    auto next = [&seed](unsigned n) {
        // A fixed-seed linear congruential generator makes every run do the same operations. The
        // shift drops the weakest low bits.
        seed = seed * 1103515245 + 12345;
        return (seed >> 8) % n;
    };
    for (int i = 0; i < 300; ++i)
        entries[i].id = i;
    for (int op = 0; op < 5000; ++op) {
        entry_t& e = entries[next(300)];
        // The reference set drops the entry's old time before the entry is removed or moved.
        if (e.place.queued())
            want.erase({e.place.at, e.id});
        if (next(4) == 0) {
            queue.remove(&e);  // also when not queued
            continue;
        }
        // Times fall in 1000..1019, so many entries share a second.
        int64_t at = 1000 + next(20);  // many in one second
        queue.move(&e, at);
        want.insert({at, e.id});
    }
    for (int64_t now = 1000; now <= 1021; ++now) {
        while (entry_t* e = queue.due(now)) {
            ASSERT_FALSE(want.empty());
            // due(now) hands out only entries whose time is strictly before now, earliest second
            // first. Looping up to 1021 drains times up to 1019.
            ASSERT_LT(e->place.at, now);
            ASSERT_EQ(want.begin()->first, e->place.at);
            ASSERT_EQ(want.erase({e->place.at, e->id}), 1u);
            // due does not take an entry off the queue; removing it is what lets the loop go on to
            // the next one.
            queue.remove(e);
            EXPECT_FALSE(e->place.queued());
        }
        EXPECT_TRUE(want.empty() || want.begin()->first >= now) << now;
    }
    EXPECT_TRUE(queue.empty());
}

// The table both keep their records in: whatever is stored, replaced and
// erased, it finds what a map would, lists it in key order and queues each
// record once, at its latest time. Few keys in a table that grows and
// wraps, so that runs of probes cross the end and erasing moves others back.
TEST(RecordTableTest, KeepsWhatAMapWould)
{
    struct record_t {
        expiry_place_t queue;
        int value = 0;
        // The key is 3 bytes stored right after the record, in the same block that make()
        // allocates.
        std::string_view key() const { return {reinterpret_cast<const char*>(this + 1), 3}; }
    };
    using table_t = RecordTable<record_t>;
    auto make = [](const std::string& key, int value) {
        // One block holds the record and its key; tail() gives the address after the record, where
        // the key is copied.
        table_t::block_ptr r = table_t::make(sizeof(record_t) + key.size());
        r->value = value;
        std::memcpy(table_t::tail(r.get()), key.data(), key.size());
        return r;
    };
    table_t table;
    std::map<std::string, int> want;
    unsigned seed = 7;
    auto next = [&seed](unsigned n) {
        seed = seed * 1103515245 + 12345;
        return (seed >> 8) % n;
    };
    for (int op = 0; op < 20000; ++op) {
        char key[4];
        // The first 10000 operations use 40 keys and the rest use 99, so the table grows while in
        // use. About a third of the operations are erases.
        snprintf(key, sizeof key, "k%02u", next(op < 10000 ? 40 : 99));
        if (next(3) == 0) {
            if (record_t* r = table.find(key))
                table.erase(r);
            want.erase(key);
        } else {
            int value = static_cast<int>(next(1000));
            // The value is also passed as the record's queue time, so each key's latest value is
            // the time it must be due at.
            record_t* r = table.put(make(key, value), value);
            ASSERT_EQ(r->value, value);
            want[key] = value;
        }
        ASSERT_EQ(table.size(), want.size()) << op;
        if (op % 97 != 0)
            continue;
        // Every 97 operations, all 99 keys are looked up and checked against the map.
        for (unsigned k = 0; k < 99; ++k) {
            snprintf(key, sizeof key, "k%02u", k);
            record_t* r = table.find(key);
            ASSERT_EQ(r != nullptr, want.count(key) == 1) << key << " at " << op;
            if (r) {
                EXPECT_EQ(r->value, want[key]);
            }
        }
    }
    std::vector<std::string> keys;
    for (const record_t* r : table.sorted())
        keys.emplace_back(r->key());
    std::vector<std::string> want_keys;
    for (const auto& [k, v] : want)
        want_keys.push_back(k);
    EXPECT_EQ(keys, want_keys);
    // each record queued once, for the time it was last stored with
    std::multiset<int> due, want_due;
    // All values are below 1000, so every record is due. Each must come out once, with the value
    // it was last stored with.
    while (record_t* r = table.due(1000)) {
        due.insert(r->value);
        table.erase(r);
    }
    for (const auto& [k, v] : want)
        want_due.insert(v);
    EXPECT_EQ(due, want_due);
    EXPECT_TRUE(table.empty());
}
