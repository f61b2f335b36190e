/*
 * Pins down JsonValue's writer, parser and accessors. toString(indent, depth) writes hash members
 * in byte order of their names and an undefined value as undef. parse reads one value from a
 * MemDataSource or FileDataSource and leaves the source just past it. One table runs each input
 * through both sources and compares the results and the unread rest. Other tests cover failure
 * resets, round trips, map-like member storage with stable references, deep copies, assignment
 * from inside a value, and the int_key/string_key/bool_key readers.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "core/json_value.h"

namespace {

// The same text through a file stream, to hold both sources to one table.
struct TempFile {
    // The constructor writes the text and rewinds, so parsing starts at the first byte; the
    // destructor closes the stream.
    FILE* f;
    explicit TempFile(const std::string& content) : f(tmpfile())
    {
        fwrite(content.data(), 1, content.size(), f);
        rewind(f);
    }
    ~TempFile() { fclose(f); }
    // Reads from wherever the parser stopped through to EOF, the file counterpart of
    // MemDataSource::position().
    std::string rest()
    {
        std::string s;
        for (int c; (c = fgetc(f)) != EOF;)
            s += static_cast<char>(c);
        return s;
    }
};

// Sets the kind and its one field by hand and leaves every other field at its default.
JsonValue integer(int n)
{
    JsonValue v;
    v.kind = JSON_INTEGER;
    v.integer = n;
    return v;
}

JsonValue boolean(bool b)
{
    JsonValue v;
    v.kind = JSON_BOOL;
    v.boolean = b;
    return v;
}

// setString changes the kind to string as well as setting the text.
JsonValue string(const std::string& s)
{
    JsonValue v;
    v.setString(s);
    return v;
}

// {b:1, a:[true,"x"]}
JsonValue fixture()
{
    // Indexing an undefined value turns it into a hash and returns a reference to the new member,
    // so a can be filled in place. "b" is added before "a", but the text lists "a" first.
    JsonValue v;
    v["b"] = integer(1);
    JsonValue& a = v["a"];
    a.kind = JSON_ARRAY;
    a.items.push_back(boolean(true));
    a.items.push_back(string("x"));
    return v;
}

// Wraps "1" in levels copies of open and close; for example, nested(2, "[", "]") gives "[[1]]".
std::string nested(int levels, const char* open, const char* close)
{
    std::string s;
    for (int i = 0; i < levels; ++i)
        s += open;
    s += "1";
    for (int i = 0; i < levels; ++i)
        s += close;
    return s;
}

} // namespace

TEST(JsonWrite, TextFormAtSeveralIndents)
{
    // Indent is the number of spaces per level, and depth is the starting level. Contents get
    // (depth+1)*indent spaces and the closing brace gets depth*indent, while the opening brace
    // gets none. For example, indent 2 at depth 1 puts "a" after 4 spaces and "}" after 2. Indent
    // 0 writes compact text at any depth, with no space after colons in either form.
    struct Case {
        int indent, depth;
        const char* text;
    } cases[] = {
        {0, 0, "{\"a\":[true,\"x\"],\"b\":1}"},
        {2, 0, "{\n  \"a\":[\n    true,\n    \"x\"\n  ],\n  \"b\":1\n}"},
        {4, 0, "{\n    \"a\":[\n        true,\n        \"x\"\n    ],\n    \"b\":1\n}"},
        {1, 0, "{\n \"a\":[\n  true,\n  \"x\"\n ],\n \"b\":1\n}"},
        {2, 1, "{\n    \"a\":[\n      true,\n      \"x\"\n    ],\n    \"b\":1\n  }"},
        {0, 3, "{\"a\":[true,\"x\"],\"b\":1}"},
    };
    JsonValue v = fixture();
    for (const Case& c : cases)
        EXPECT_EQ(v.toString(c.indent, c.depth), c.text) << "indent " << c.indent << " depth " << c.depth;
}

// Empty containers stay inline as [] and {} even when indented. The int limits are written
// exactly. undef is not JSON, and the parser refuses it, so undefined members cannot survive a
// round trip.
TEST(JsonWrite, ScalarsAndEmptyContainers)
{
    JsonValue empty_array, empty_hash, holder;
    empty_array.kind = JSON_ARRAY;
    empty_hash.kind = JSON_HASH;
    holder["e"] = empty_array;
    holder["h"] = empty_hash;
    holder["u"] = JsonValue();
    holder["n"] = integer(-2147483647 - 1);
    holder["m"] = integer(2147483647);
    holder["f"] = boolean(false);
    EXPECT_EQ(JsonValue().toString(4, 0), "undef");
    EXPECT_EQ(empty_array.toString(4, 2), "[]");
    EXPECT_EQ(empty_hash.toString(4, 2), "{}");
    EXPECT_EQ(holder.toString(0, 0), "{\"e\":[],\"f\":false,\"h\":{},\"m\":2147483647,\"n\":-2147483648,\"u\":undef}");
    EXPECT_EQ(holder.toString(2, 0),
              "{\n  \"e\":[],\n  \"f\":false,\n  \"h\":{},\n  \"m\":2147483647,\n  \"n\":-2147483648,\n  \"u\":undef\n}");

    // A kind change keeps the other fields; the writer looks at the kind only.
    JsonValue s = integer(5);
    s.setString("five");
    EXPECT_EQ(s.integer, 5);
    EXPECT_EQ(s.toString(), "\"five\"");
}

TEST(JsonWrite, StringEscapesAndByteOrderOfNames)
{
    // Four escapes only; CR, other control bytes, DEL, '/' and UTF-8 go raw.
    JsonValue s = string("q\"b\\n\nt\tr\r\x01\x7f/\xD0\x90\xFF");
    EXPECT_EQ(s.toString(), "\"q\\\"b\\\\n\\nt\\tr\r\x01\x7f/\xD0\x90\xFF\"");

    // Names sort by unsigned bytes, not by number or letter case. "" comes first, "10" comes
    // before "2" and "Z" before "a", and the two-byte é (first byte 0xC3) comes after "z".
    JsonValue h;
    for (const char* name : {"2", "10", "a", "Z", "\xC3\xA9", "z", ""})
        h[name] = integer(0);
    EXPECT_EQ(h.toString(), "{\"\":0,\"10\":0,\"2\":0,\"Z\":0,\"a\":0,\"z\":0,\"\xC3\xA9\":0}");

    // Names are escaped like strings, so that user-given keys read back.
    JsonValue odd;
    odd["a\"b\\c\nd"] = integer(1);
    odd["plain"] = integer(2);
    EXPECT_EQ(odd.toString(), "{\"a\\\"b\\\\c\\nd\":1,\"plain\":2}");
}

TEST(JsonParse, TableForBothSources)
{
    // The table shows the parser's rules. It reads integers only, with an optional sign, allowing
    // leading zeros. It stops at the first non-digit and leaves it unread, so "1.5" yields 1 alone
    // but fails inside an array. Values outside int range are refused, not wrapped. Leading
    // whitespace, including \v and \f, is skipped. Only lowercase true and false are words; null
    // and undef are refused. An unknown escape keeps its character.
    struct Case {
        std::string in;
        bool ok;
        std::string out;    // compact text of the result when ok
        std::string rest;   // what is left unread when ok
    } cases[] = {
        // numbers
        {"-17", true, "-17", ""},
        {"+5", true, "5", ""},
        {"007", true, "7", ""},
        {"-0", true, "0", ""},
        {"12abc", true, "12", "abc"},
        {"1.5", true, "1", ".5"},
        {"  \t\n\v\f42 ", true, "42", " "},
        {"2147483647", true, "2147483647", ""},
        {"-2147483648", true, "-2147483648", ""},
        {"2147483648", false, "", ""},
        {"-2147483649", false, "", ""},
        {"4294967297", false, "", ""},
        {"99999999999999999999999", false, "", ""},
        {"[9223372036854775808]", false, "", ""},
        {"-", false, "", ""},
        {"+", false, "", ""},
        {"- 1", false, "", ""},
        {"[1.5]", false, "", ""},
        // words
        {"true", true, "true", ""},
        {"falsex", true, "false", "x"},
        {"tru", false, "", ""},
        {"True", false, "", ""},
        {"fals", false, "", ""},
        {"null", false, "", ""},
        {"undef", false, "", ""},
        {"", false, "", ""},
        {"   ", false, "", ""},
        {"x", false, "", ""},
        // strings and escapes
        {"\"\"", true, "\"\"", ""},
        {"\"a b\"c", true, "\"a b\"", "c"},
        {"\"\\\"\\\\\\/\\n\\t\"", true, "\"\\\"\\\\/\\n\\t\"", ""},
        {"\"\\r\\b\\f\"", true, "\"\r\b\f\"", ""},
        {"\"\\x\\'\"", true, "\"x'\"", ""},
        {"\"raw\r\x01\xD0\x90\"", true, "\"raw\r\x01\xD0\x90\"", ""},
        {"\"\\u0041\\u00e9\\u0410\\u20AC\"", true, "\"A\xC3\xA9\xD0\x90\xE2\x82\xAC\"", ""},
        {"\"\\ud83d\\ude00\"", true, "\"\xF0\x9F\x98\x80\"", ""},
        {"\"\\uDBFF\\uDFFF\"", true, "\"\xF4\x8F\xBF\xBF\"", ""},
        {"\"\\u000a\"", true, "\"\\n\"", ""},
        {"\"\\ud83d\"", false, "", ""},
        {"\"\\ud83dx\"", false, "", ""},
        {"\"\\ud83d\\u0041\"", false, "", ""},
        {"\"\\ude00\"", false, "", ""},
        {"\"\\u12\"", false, "", ""},
        {"\"\\u00zz\"", false, "", ""},
        {"\"\\u0000\"", false, "", ""},
        {"\"abc", false, "", ""},
        {"\"abc\\", false, "", ""},
        {"\"abc\\\"", false, "", ""},
        // arrays
        {"[]", true, "[]", ""},
        {"[ \n ]", true, "[]", ""},
        {" [ 1 ,\t\"a\" , [ ] , {} ,true] x", true, "[1,\"a\",[],{},true]", " x"},
        {"[1,]", false, "", ""},
        {"[1, ]", false, "", ""},
        {"[,1]", false, "", ""},
        {"[1 2]", false, "", ""},
        {"[1", false, "", ""},
        {"[1,", false, "", ""},
        {"[", false, "", ""},
        {"[undef]", false, "", ""},
        // hashes
        {"{}", true, "{}", ""},
        {"{ \t }", true, "{}", ""},
        {"{\"b\":1,\"a\":{\"c\":[2]}}", true, "{\"a\":{\"c\":[2]},\"b\":1}", ""},
        {"{ \"a\" : 1 , \"b\" : \"x\" }", true, "{\"a\":1,\"b\":\"x\"}", ""},
        {"{\"a\":1,\"a\":2}", true, "{\"a\":2}", ""},
        {"{\"a\":1,\"b\":2,\"a\":[3]}", true, "{\"a\":[3],\"b\":2}", ""},
        {"{\"q\\\"\\\\\\u0041\":1}", true, "{\"q\\\"\\\\A\":1}", ""},
        {"{\"a\":1,}", false, "", ""},
        {"{\"a\":1, }", false, "", ""},
        {"{a:1}", false, "", ""},
        {"{\"a\" 1}", false, "", ""},
        {"{\"a\":}", false, "", ""},
        {"{\"a\":1 \"b\":2}", false, "", ""},
        {"{\"a\":1,2}", false, "", ""},
        {"{\"a", false, "", ""},
        {"{", false, "", ""},
        {"{,}", false, "", ""},
        // nesting: 64 levels are fine, 65 are refused
        {nested(64, "[", "]"), true, nested(64, "[", "]"), ""},
        {nested(65, "[", "]"), false, "", ""},
        {nested(64, "{\"k\":", "}"), true, nested(64, "{\"k\":", "}"), ""},
        {nested(65, "{\"k\":", "}"), false, "", ""},
        {nested(32, "[{\"k\":", "}]"), true, nested(32, "[{\"k\":", "}]"), ""},
        {nested(33, "[{\"k\":", "}]"), false, "", ""},
        {std::string(200000, '['), false, "", ""},
    };
    for (const Case& c : cases) {
        // Long inputs, such as the 200000 brackets, are cut to 80 characters in the trace.
        SCOPED_TRACE(c.in.size() > 80 ? c.in.substr(0, 80) + "..." : c.in);
        JsonValue m;
        MemDataSource mem(c.in.c_str());
        // ASSERT stops the loop on a mismatch, so the output checks below only run on cases whose
        // outcome matched.
        ASSERT_EQ(m.parse(mem), c.ok) << "memory";

        JsonValue f;
        TempFile file(c.in);
        FileDataSource fsrc(file.f);
        ASSERT_EQ(f.parse(fsrc), c.ok) << "file";
        if (!c.ok)
            continue;
        EXPECT_EQ(m.toString(), c.out);
        EXPECT_EQ(f.toString(), c.out);
        // Both sources must stop at the same place. For example, "12abc" leaves "abc", and
        // trailing whitespace after a finished value stays unread.
        EXPECT_EQ(std::string(mem.position()), c.rest);
        EXPECT_EQ(file.rest(), c.rest);
    }
}

TEST(JsonParse, FailureLeavesStringUndefinedAndResetsOldContent)
{
    JsonValue v;
    v["old"] = integer(1);
    v.items.push_back(integer(2));
    MemDataSource src("\"unterminated");
    // The string had already started, yet a failure leaves the value undefined with empty text.
    EXPECT_FALSE(v.parse(src));
    EXPECT_EQ(v.kind, JSON_UNDEFINED);
    EXPECT_EQ(v.text, "");

    // parse reads into a fresh value: nothing of the old content remains.
    MemDataSource ok("7");
    ASSERT_TRUE(v.parse(ok));
    EXPECT_TRUE(v.members.empty());
    EXPECT_TRUE(v.items.empty());
    EXPECT_EQ(v.toString(), "7");
}

TEST(JsonParse, NulEndsMemoryTextButPassesThroughFiles)
{
    // The length argument keeps the NUL inside the std::string. Through c_str the memory source
    // sees only the quote and "a", so the string never closes. The file source reads all five
    // bytes and keeps the NUL in text.
    const std::string text("\"a\0b\"", 5);
    JsonValue m;
    MemDataSource mem(text.c_str());
    EXPECT_FALSE(m.parse(mem));

    JsonValue f;
    TempFile file(text);
    FileDataSource fsrc(file.f);
    ASSERT_TRUE(f.parse(fsrc));
    EXPECT_EQ(f.text, std::string("a\0b", 3));
}

TEST(JsonParse, RoundTripAtEveryIndent)
{
    // Adds escaped text, an awkward name, a non-ASCII name, deep nesting and empty containers, but
    // no undefined member, because undef cannot be parsed back.
    JsonValue v = fixture();
    v["s"] = string("q\"b\\ \n\t\r\x01 \xD0\x90\xD0\x91 /");
    v["name \"with\" \\odd\\ chars\n"] = integer(-7);
    v["\xD0\xA2"]["deep"].kind = JSON_ARRAY;
    v["\xD0\xA2"]["deep"].items.push_back(fixture());
    v["empty"].kind = JSON_HASH;
    v["list"].kind = JSON_ARRAY;
    const std::string compact = v.toString();
    for (int indent : {0, 1, 2, 4, 8}) {
        SCOPED_TRACE(indent);
        const std::string text = v.toString(indent, 0);
        JsonValue back;
        MemDataSource mem(text.c_str());
        // Each indent must parse back to the same value (judged by the compact text) and rewrite
        // byte for byte. Position at the terminating NUL shows the whole text was consumed.
        ASSERT_TRUE(back.parse(mem));
        EXPECT_EQ(*mem.position(), '\0');
        EXPECT_EQ(back.toString(), compact);
        EXPECT_EQ(back.toString(indent, 0), text);
    }
}

TEST(JsonValue, AccessorsKeepOtherFields)
{
    // find on a non-hash returns null and leaves the value as it is. Indexing switches the kind to
    // hash but keeps integer at 42.
    JsonValue v = integer(42);
    EXPECT_EQ(v.find("x"), nullptr);
    EXPECT_EQ(v.kind, JSON_INTEGER);   // find changes nothing

    v["x"];
    EXPECT_EQ(v.kind, JSON_HASH);
    EXPECT_EQ(v.integer, 42);
    ASSERT_NE(v.find("x"), nullptr);
    EXPECT_EQ(v.find("x")->kind, JSON_UNDEFINED);
    EXPECT_EQ(v.toString(), "{\"x\":undef}");

    // A value that is no longer a hash still keeps (and finds) its members.
    v.setString("s");
    // Lookups still go through the const overload of find after the kind has moved on; toString
    // writes only the string.
    const JsonValue& cv = v;
    ASSERT_NE(cv.find("x"), nullptr);
    EXPECT_EQ(v.toString(), "\"s\"");

    // typeName is given the kind numbers 0 to 5 and expected to return these names in this order.
    const char* names[] = {"undefined", "bool", "integer", "string", "array", "hash"};
    for (int k = 0; k <= 5; ++k)
        EXPECT_STREQ(JsonValue::typeName(k), names[k]);
}

TEST(JsonValue, AssignAndSwapAcrossNesting)
{
    JsonValue a = fixture();
    JsonValue b = string("b");
    b.integer = 9;
    // swap exchanges whole values, including an integer field hidden behind a string kind.
    a.swap(b);
    EXPECT_EQ(a.toString(), "\"b\"");
    EXPECT_EQ(a.integer, 9);
    EXPECT_EQ(b.toString(), "{\"a\":[true,\"x\"],\"b\":1}");

    // Taking a value from inside itself must not read freed memory.
    JsonValue outer = fixture();
    // assign replaces every field, not just the kind, so the old members are gone afterwards. The
    // cases that follow do the same through copy assignment, self-assignment and a move from a
    // member.
    outer.assign(outer["a"]);
    EXPECT_EQ(outer.toString(), "[true,\"x\"]");
    EXPECT_TRUE(outer.members.empty());
    JsonValue again = fixture();
    again = again["a"].items[1];
    EXPECT_EQ(again.toString(), "\"x\"");
    again.assign(again);
    EXPECT_EQ(again.toString(), "\"x\"");
    JsonValue moved = fixture();
    moved = std::move(moved["a"]);
    EXPECT_EQ(moved.toString(), "[true,\"x\"]");
}

// Members are kept sorted in one block: whatever order they are parsed or
// added in, lookups find them, duplicates keep the last, and the text is
// the same as a map's.
TEST(JsonValue, MembersInAnyOrder)
{
    // The names are scrambled as i*7919 % 3000 for i from 2999 down to 0; because 7919 shares no
    // factor with 3000, every name from k0 to k2999 appears exactly once. Each member's value is
    // its i, so k1919 holds 1. Two more k5 entries follow, so 3000 members remain and k5 ends as
    // "last".
    std::string text = "{";
    for (int i = 2999; i >= 0; --i)
        text += "\"k" + std::to_string(i * 7919 % 3000) + "\":" + std::to_string(i) + (i ? "," : "");
    text += ",\"k5\":\"first\",\"k5\":\"last\"}";
    JsonValue v;
    MemDataSource mem(text.c_str());
    ASSERT_TRUE(v.parse(mem));
    ASSERT_EQ(v.members.size(), 3000u);
    std::string previous;
    // Iteration runs in strictly rising string order, so k10 comes before k2.
    for (const auto& [name, member] : v.members) {
        EXPECT_LT(previous, name);
        previous = name;
    }
    for (int i = 0; i < 3000; ++i)
        ASSERT_NE(v.find("k" + std::to_string(i)), nullptr) << i;
    EXPECT_EQ(v.find("k5")->text, "last");
    EXPECT_EQ(json_member(v, "k1919", JSON_INTEGER)->integer, 1);   // 1 * 7919 % 3000
    // Lookup is by exact name: "k3000" lies beyond the range, and "k" is only a prefix of every
    // name.
    EXPECT_EQ(v.find("k3000"), nullptr);
    EXPECT_EQ(v.find("k"), nullptr);

    JsonValue h;
    // members offers a map's operations: emplace keeps an existing entry, insert_or_assign
    // replaces it, and erase by key returns how many entries it removed (0 or 1). erase_if takes a
    // predicate, and erase also accepts an iterator.
    EXPECT_TRUE(h.members.emplace("b", integer(1)).second);
    EXPECT_FALSE(h.members.emplace("b", integer(2)).second);   // kept, as a map does
    h["c"] = integer(3);
    h["a"] = integer(0);
    h.members.insert_or_assign("c", string("c"));
    EXPECT_EQ(h.toString(), "{\"a\":0,\"b\":1,\"c\":\"c\"}");
    EXPECT_EQ(h.members.erase("b"), 1u);
    EXPECT_EQ(h.members.erase("b"), 0u);
    EXPECT_EQ(h.members.count("a"), 1u);
    EXPECT_EQ(h.members.erase_if([](const auto& m) { return m.first == "a"; }), 1u);
    EXPECT_EQ(h.toString(), "{\"c\":\"c\"}");
    h.members.erase(h.members.begin());
    EXPECT_TRUE(h.members.empty());

    // As in a map, a member stays where it is while others come and go
    // (ASan sees a reference left dangling).
    JsonValue& kept = h["m"];
    // kept and found must stay valid across 100 inserts and an erase. Since C++17, h["a"] is
    // evaluated before its argument, so kept.text is read only after "a" has been added ahead of
    // "m".
    const JsonValue* found = h.find("m");
    for (int i = 0; i < 100; ++i)
        h["n" + std::to_string(i)] = integer(i);
    h.members.erase("n5");
    h["a"].setString(kept.text);
    kept.setString("kept");
    EXPECT_EQ(found->text, "kept");

    // Copies are deep, arrays and hashes alike.
    JsonValue list;
    list.kind = JSON_ARRAY;
    list.items.push_back(h);
    JsonValue copy = list;
    copy.items[0]["m"].setString("changed");
    copy.items.push_back(integer(1));
    EXPECT_EQ(json_member(list.items[0], "m", JSON_STRING)->text, "kept");
    EXPECT_EQ(list.items.size(), 1u);
    list = copy;
    EXPECT_EQ(list.toString(), copy.toString());
}

// The settings readers take a member of its own kind and nothing else: a
// member of the wrong kind, or none, gives the fallback.
TEST(JsonValue, SettingsReadersFallBackOnAbsentOrOtherKind)
{
    // Only a member of the reader's own kind is used. The string "" is still a string, so it is
    // returned; false is used because it is a bool. The array and the missing name give the
    // fallback.
    JsonValue s;
    s["n"] = integer(7);
    s["t"] = string("text");
    s["empty"] = string("");
    s["b"] = boolean(false);
    s["z"].kind = JSON_ARRAY;

    struct Case {
        const char* name;
        int i;
        const char* text;
        bool flag;
    };
    for (const Case& c : {Case{"n", 7, "dflt", true}, Case{"t", -1, "text", true}, Case{"empty", -1, "", true},
                          Case{"b", -1, "dflt", false}, Case{"z", -1, "dflt", true}, Case{"absent", -1, "dflt", true}}) {
        EXPECT_EQ(int_key(s, c.name, -1), c.i) << c.name;
        EXPECT_EQ(string_key(s, c.name, "dflt"), c.text) << c.name;
        EXPECT_EQ(bool_key(s, c.name, true), c.flag) << c.name;
    }
    // Without a fallback argument, a member of another kind gives an empty string.
    EXPECT_EQ(string_key(s, "n"), "");
}

TEST(JsonDataSource, ReadIntAndUnget)
{
    // get returns -1 at the end; unget(-1) changes nothing, while ungetting a character steps back
    // over it.
    MemDataSource mem("ab");
    EXPECT_EQ(mem.get(), 'a');
    EXPECT_EQ(mem.get(), 'b');
    EXPECT_EQ(mem.get(), -1);
    mem.unget(-1);   // putting back the end does not step back over text
    EXPECT_EQ(mem.get(), -1);
    mem.unget('b');
    EXPECT_EQ(mem.get(), 'b');

    // readInt skips leading spaces, reads the sign and digits, and leaves the next character
    // unread, the same from memory and from a file.
    MemDataSource num("  -12x");
    int n = 0;
    EXPECT_TRUE(num.readInt(&n));
    EXPECT_EQ(n, -12);
    EXPECT_EQ(num.get(), 'x');

    TempFile file("  -12x");
    FileDataSource fnum(file.f);
    n = 0;
    EXPECT_TRUE(fnum.readInt(&n));
    EXPECT_EQ(n, -12);
    EXPECT_EQ(fnum.get(), 'x');
}
