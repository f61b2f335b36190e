/*
 * Reads and writes JSON held in JsonValue: booleans, int32 integers, strings, arrays and hashes,
 * with no null and no fractions. Parsing pulls characters through a DataSource, either a
 * NUL-terminated buffer or a FILE, and descends recursively with a depth limit. A hash's members
 * are appended as they are read, then settled into name order, keeping the last of any duplicate
 * names. JsonMembers keeps each member as a heap node addressed from one realloc'd pointer block,
 * so a node never moves when the block grows, and lookups are binary searches. Writing emits
 * compact or indented text and escapes names as well as strings.
 */
#include "core/json_value.h"

#include <cctype>
#include <cerrno>
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "core/hex_digit.h"

// ---- data sources

int MemDataSource::get()
{
    // The terminating NUL is the end: pos stays on it, so every later get() also returns -1.
    if (*pos == '\0')
        return -1;
    // The cast through unsigned char makes bytes above 0x7F come back positive, so they never look
    // like the -1 end marker.
    return static_cast<unsigned char>(*pos++);
}

void MemDataSource::unget(int ch)
{
    // Putting back the end marker must not step back over real text.
    if (ch != -1 && pos > start)
        --pos;
}

bool MemDataSource::readInt(int* out)
{
    char* end = nullptr;
    // errno is cleared because strtol sets ERANGE only on overflow and otherwise leaves errno as
    // it was.
    errno = 0;
    long v = strtol(pos, &end, 10);
    // No digits were read, since strtol leaves end at pos; nothing is consumed.
    if (end == pos)
        return false;
    // pos moves past the digits even when the value is refused below, so a number that is too
    // large is consumed, not read again.
    pos = end;
    // long is 64-bit on the host and 32-bit on the board: refuse anything
    // outside int32 so that both give the same answer.
    if (errno == ERANGE || v < INT32_MIN || v > INT32_MAX)
        return false;
    *out = static_cast<int>(v);
    return true;
}

int FileDataSource::get()
{
    return fgetc(f);
}

void FileDataSource::unget(int ch)
{
    if (ch != EOF)
        ungetc(ch, f);
}

// Reads like strtol does (blanks, a sign, digits) because fscanf's "%d" has
// no defined result on overflow.
bool FileDataSource::readInt(int* out)
{
    int c = fgetc(f);
    while (c != EOF && isspace(c))
        c = fgetc(f);
    bool negative = false;
    if (c == '+' || c == '-') {
        negative = c == '-';
        c = fgetc(f);
    }
    // With a sign but no digit after it, only the character after the sign goes back (ungetc
    // promises one character of push-back); the sign stays consumed.
    if (c == EOF || !isdigit(c)) {
        unget(c);
        return false;
    }
    int64_t v = 0;
    bool overflow = false;
    for (; c != EOF && isdigit(c); c = fgetc(f)) {
        if (!overflow) {
            v = v * 10 + (c - '0');
            // INT32_MAX + 1 is still allowed because, negated, it is INT32_MIN. Past it, digits
            // are read but no longer added, so v cannot overflow int64_t. For example, 2147483648
            // is accepted after a minus and refused without one.
            if (v > int64_t(INT32_MAX) + 1)
                overflow = true;
        }
    }
    // The first non-digit goes back for the caller, like strtol's end pointer.
    unget(c);
    if (negative)
        v = -v;
    if (overflow || v < INT32_MIN || v > INT32_MAX)
        return false;
    *out = static_cast<int>(v);
    return true;
}

// ---- an array's elements

JsonItems::JsonItems(const JsonItems& other)
{
    // A JsonItems with no vector stays without one, so copying an empty array allocates nothing.
    if (other.list)
        list = std::make_unique<std::vector<JsonValue>>(*other.list);
}

JsonItems& JsonItems::operator=(const JsonItems& other)
{
    JsonItems copy(other);
    swap(copy);
    return *this;
}

JsonItems& JsonItems::operator=(std::vector<JsonValue>&& elements)
{
    list = std::make_unique<std::vector<JsonValue>>(std::move(elements));
    return *this;
}

// The vector is allocated on first use; every later call returns the same one.
std::vector<JsonValue>& JsonItems::made()
{
    if (!list)
        list = std::make_unique<std::vector<JsonValue>>();
    return *list;
}

void JsonItems::resize(size_t n)
{
    // Resizing to 0 when there is no vector allocates nothing.
    if (n || list)
        made().resize(n);
}

void JsonItems::shrink_to_fit()
{
    if (list)
        list->shrink_to_fit();
}

// ---- a hash's members

JsonMembers::node_list& JsonMembers::node_list::operator=(node_list&& other) noexcept
{
    // other is moved into a temporary first, so this list's old nodes are freed when taken goes
    // out of scope after the swap.
    node_list taken(std::move(other));
    swap(taken);
    return *this;
}

void JsonMembers::node_list::clear()
{
    // The list owns its nodes: each one is deleted before the pointer block is freed.
    for (value_type* node : *this)
        delete node;
    free(block);
    block = nullptr;
}

void JsonMembers::node_list::resize_block(size_t room)
{
    if (room == 0) {
        free(block);
        block = nullptr;
        return;
    }
    // Pointers move by their bytes; the nodes stay where they are.
    void* grown = realloc(block, sizeof(header_t) + room * sizeof(value_type*));
    if (!grown)
        throw std::bad_alloc();
    // Only a fresh block has an unset size; realloc keeps an old one's.
    bool fresh = !block;
    block = static_cast<header_t*>(grown);
    if (fresh)
        block->size = 0;
    block->room = static_cast<uint32_t>(room);
}

JsonMembers::value_type** JsonMembers::node_list::insert(value_type** at, std::unique_ptr<value_type> node)
{
    size_t index = static_cast<size_t>(at - begin());
    // When the block is full, or there is none yet, room doubles (0, 1, 2, 4, ...), so each insert
    // costs amortised constant reallocation.
    if (size() == (block ? block->room : 0))
        resize_block(size() ? 2 * size() : 1);
    value_type** first = slots();
    // index was taken before the resize because at pointed into the old block. The later pointers
    // now slide one place right to open that slot.
    std::memmove(first + index + 1, first + index, (size() - index) * sizeof(value_type*));
    // The node is released only after resize_block can no longer throw, so a failed growth still
    // frees it through the unique_ptr.
    first[index] = node.release();
    ++block->size;
    return first + index;
}

JsonMembers::value_type** JsonMembers::node_list::erase(value_type** at)
{
    // The node is deleted and then the gap is closed; the returned at now names the member that
    // followed.
    delete *at;
    std::memmove(at, at + 1, static_cast<size_t>(end() - at - 1) * sizeof(value_type*));
    --block->size;
    return at;
}

void JsonMembers::node_list::truncate(value_type** from)
{
    for (value_type** it = from; it != end(); ++it)
        delete *it;
    // Only size changes: the deleted nodes' pointers stay in the block but lie past size.
    if (block)
        block->size = static_cast<uint32_t>(from - begin());
}

void JsonMembers::node_list::reserve(size_t n)
{
    if (n > (block ? block->room : 0))
        resize_block(n);
}

void JsonMembers::node_list::shrink_to_fit()
{
    // A list emptied to size 0 frees its whole block, since resize_block(0) frees it.
    if (block && block->room > block->size)
        resize_block(block->size);
}

JsonMembers::JsonMembers(const JsonMembers& other)
{
    // This is a deep copy: each node is copied into a new allocation, so the two hashes share
    // nothing.
    list.reserve(other.list.size());
    for (const auto& node : other.list)
        list.push_back(std::make_unique<value_type>(*node));
}

JsonMembers& JsonMembers::operator=(const JsonMembers& other)
{
    JsonMembers copy(other);
    swap(copy);
    return *this;
}

JsonMembers::value_type** JsonMembers::lowerBound(std::string_view name)
{
    // Members mostly arrive in order: the end is tried first.
    if (list.empty() || std::string_view(list.end()[-1]->first) < name)
        return list.end();
    // Otherwise a binary search finds the first name not less than name. This needs the list
    // sorted by name; append() breaks that order until settle() runs.
    return std::lower_bound(list.begin(), list.end(), name,
                            [](const auto& node, std::string_view n) { return std::string_view(node->first) < n; });
}

JsonMembers::iterator JsonMembers::find(std::string_view name)
{
    auto it = lowerBound(name);
    return iterator(it != list.end() && (*it)->first == name ? it : list.end());
}

JsonMembers::const_iterator JsonMembers::find(std::string_view name) const
{
    // This reuses the non-const lookup, which changes nothing.
    return const_cast<JsonMembers*>(this)->find(name);
}

JsonValue& JsonMembers::operator[](std::string_view name)
{
    auto it = lowerBound(name);
    // An absent name is inserted at its sorted place with a default JsonValue, as std::map's
    // operator[] does.
    if (it == list.end() || (*it)->first != name)
        it = list.insert(it, std::make_unique<value_type>(std::string(name), JsonValue()));
    return (*it)->second;
}

std::pair<JsonMembers::iterator, bool> JsonMembers::emplace(std::string name, JsonValue value)
{
    auto it = lowerBound(name);
    // An existing name keeps its value; the new one is dropped and false is returned.
    if (it != list.end() && (*it)->first == name)
        return {iterator(it), false};
    return {iterator(list.insert(it, std::make_unique<value_type>(std::move(name), std::move(value)))), true};
}

void JsonMembers::insert_or_assign(std::string name, JsonValue value)
{
    auto it = lowerBound(name);
    if (it != list.end() && (*it)->first == name)
        (*it)->second = std::move(value);
    else
        list.insert(it, std::make_unique<value_type>(std::move(name), std::move(value)));
}

size_t JsonMembers::erase(std::string_view name)
{
    auto it = find(name);
    if (it == end())
        return 0;
    list.erase(it.base());
    return 1;
}

void JsonMembers::append(std::string name, JsonValue value)
{
    // No sorting and no duplicate check: settle() must run before any lookup on members added this
    // way.
    list.push_back(std::make_unique<value_type>(std::move(name), std::move(value)));
}

void JsonMembers::settle()
{
    auto by_name = [](const auto& a, const auto& b) { return a->first < b->first; };
    // stable_sort keeps equal names in the order they were read, so the last of each run is the
    // last one read: {"a":1,"a":2} keeps a = 2.
    if (!std::is_sorted(list.begin(), list.end(), by_name))
        std::stable_sort(list.begin(), list.end(), by_name);
    // Of equal names the last one wins: kept is the last of each run.
    auto out = list.begin();
    for (auto it = list.begin(); it != list.end(); ++it) {
        auto next = std::next(it);
        if (next != list.end() && (*next)->first == (*it)->first)
            continue;
        // This is a swap rather than a move, so the nodes passed over collect behind out, where
        // truncate deletes them.
        std::swap(*out, *it);   // the dropped ones collect at the end
        ++out;
    }
    list.truncate(out);
    list.shrink_to_fit();
}

// ---- the value

JsonValue& JsonValue::operator=(const JsonValue& other)
{
    assign(other);
    return *this;
}

JsonValue& JsonValue::operator=(JsonValue&& other) noexcept
{
    // Through a temporary: other may live inside this value.
    JsonValue taken(std::move(other));
    swap(taken);
    return *this;
}

JsonValue* JsonValue::find(const std::string& name)
{
    auto it = members.find(name);
    return it == members.end() ? nullptr : &it->second;
}

const JsonValue* JsonValue::find(const std::string& name) const
{
    auto it = members.find(name);
    return it == members.end() ? nullptr : &it->second;
}

JsonValue& JsonValue::operator[](const std::string& name)
{
    // Indexing makes any value a hash; its other fields are left as they were.
    kind = JSON_HASH;
    return members[name];
}

void JsonValue::setString(const std::string& value)
{
    kind = JSON_STRING;
    text = value;
}

void JsonValue::assign(const JsonValue& other)
{
    // Copy first: other may live inside this value.
    if (this == &other)
        return;
    JsonValue copy(other);
    swap(copy);
}

void JsonValue::swap(JsonValue& other) noexcept
{
    // Every field is swapped whatever the kind, so the inactive ones travel too.
    std::swap(kind, other.kind);
    std::swap(boolean, other.boolean);
    std::swap(integer, other.integer);
    text.swap(other.text);
    items.swap(other.items);
    members.swap(other.members);
}

const char* JsonValue::typeName(int kind)
{
    static const char* const names[] = {"undefined", "bool", "integer", "string", "array", "hash"};
    // names is indexed by kind, so its order must match the JSON_* values from JSON_UNDEFINED to
    // JSON_HASH.
    if (kind < JSON_UNDEFINED || kind > JSON_HASH)
        return "undefined";
    return names[kind];
}

// ---- writing

void JsonValue::writeString(std::string& out, std::string_view s)
{
    out += '"';
    size_t from = 0;  // the characters that stand for themselves go in runs
    for (size_t i = 0; i < s.size(); ++i) {
        const char* escaped;
        // Only backslash, quote, newline and tab are escaped; other bytes, \r among them, are
        // written as they are.
        switch (s[i]) {
        case '\\': escaped = "\\\\"; break;
        case '"': escaped = "\\\""; break;
        case '\n': escaped = "\\n"; break;
        case '\t': escaped = "\\t"; break;
        default: continue;
        }
        // The plain run since the last escape goes in one append. For a"b that is a, then \", then
        // b after the loop.
        out.append(s, from, i - from);
        out += escaped;
        from = i + 1;
    }
    out.append(s, from);
    out += '"';
}

static void write_break(std::string& out, int indent, int level)
{
    // indent 0 gives compact text with no breaks; indent 2 at level 1 gives a newline and two
    // spaces.
    if (indent > 0) {
        out += '\n';
        out.append(static_cast<size_t>(level) * indent, ' ');
    }
}

void JsonValue::write(std::string& out, int indent, int depth) const
{
    switch (kind) {
    case JSON_BOOL:
        out += boolean ? "true" : "false";
        break;
    case JSON_INTEGER:
        out += std::to_string(integer);
        break;
    case JSON_STRING:
        writeString(out, text);
        break;
    case JSON_ARRAY: {
        out += '[';
        bool first = true;
        for (const JsonValue& item : items) {
            if (!first)
                out += ',';
            first = false;
            write_break(out, indent, depth + 1);
            item.write(out, indent, depth + 1);
        }
        // An empty array is written as [] with no break inside.
        if (!items.empty())
            write_break(out, indent, depth);
        out += ']';
        break;
    }
    case JSON_HASH: {
        out += '{';
        bool first = true;
        for (const auto& [name, value] : members) {
            if (!first)
                out += ',';
            first = false;
            write_break(out, indent, depth + 1);
            // Names come from users too (user names, subscriber keys): they
            // are escaped like strings so that the text always reads back.
            writeString(out, name);
            out += ':';
            value.write(out, indent, depth + 1);
        }
        if (!members.empty())
            write_break(out, indent, depth);
        out += '}';
        break;
    }
    default:
        // An undefined value is written as the bare word undef, which parseValue does not read
        // back.
        out += "undef";
        break;
    }
}

std::string JsonValue::toString(int indent, int depth) const
{
    std::string out;
    write(out, indent, depth);
    return out;
}

// ---- reading

static int skip_space(DataSource& source)
{
    // The character returned has already been taken from the source; the caller must unget it if
    // it is not consumed.
    int c = source.get();
    while (c != -1 && isspace(c))
        c = source.get();
    return c;
}

// The four hex digits after "\u"; -1 when they are not four hex digits.
static long read_hex4(DataSource& source)
{
    long v = 0;
    for (int i = 0; i < 4; ++i) {
        int d = hex_digit(source.get());
        if (d < 0)
            return -1;
        v = v * 16 + d;
    }
    return v;
}

static void append_utf8(std::string& out, unsigned long cp)
{
    // For example, U+00E9 is below 0x800, so it becomes 0xC0|0x03 = 0xC3 followed by 0x80|0x29 =
    // 0xA9.
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// "\u" escape, the backslash and the u already read. A lone surrogate and
// U+0000 are refused: texts end up in C strings, where a NUL would cut them.
static bool decode_unicode(DataSource& source, std::string& out)
{
    long cp = read_hex4(source);
    if (cp <= 0)
        return false;
    // A low surrogate cannot begin a pair.
    if (cp >= 0xDC00 && cp <= 0xDFFF)
        return false;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
        if (source.get() != '\\' || source.get() != 'u')
            return false;
        long low = read_hex4(source);
        if (low < 0xDC00 || low > 0xDFFF)
            return false;
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    append_utf8(out, static_cast<unsigned long>(cp));
    return true;
}

bool JsonValue::parseString(DataSource& source, std::string& out)
{
    for (;;) {
        int c = source.get();
        if (c == -1)
            return false;
        if (c == '"')
            return true;
        if (c == '\\') {
            c = source.get();
            switch (c) {
            case -1: return false;
            case 'n': c = '\n'; break;
            case 't': c = '\t'; break;
            case 'r': c = '\r'; break;
            case 'b': c = '\b'; break;
            case 'f': c = '\f'; break;
            case 'u':
                if (!decode_unicode(source, out))
                    return false;
                continue;
            default: break;   // any other character stands for itself
            }
        }
        // Unescaped bytes, control characters included, are copied as they come.
        out += static_cast<char>(c);
    }
}

bool JsonValue::parse(DataSource& source)
{
    // The value is reset first, so a failed parse leaves only what was read before the error,
    // never the old content.
    JsonValue fresh;
    swap(fresh);
    return parseValue(source, 0);
}

bool JsonValue::parseValue(DataSource& source, int depth)
{
    int c = skip_space(source);
    switch (c) {
    case '"':
        // parseString appends to text, which is empty here because parseValue runs only on a reset
        // or new value.
        if (parseString(source, text)) {
            kind = JSON_STRING;
            return true;
        }
        text.clear();
        kind = JSON_UNDEFINED;
        return false;
    case '[':
        // depth counts the enclosing containers: with max_depth N, N nested containers are
        // accepted and the next one fails.
        if (depth >= max_depth)
            return false;
        items.clear();
        kind = JSON_ARRAY;
        return parseArray(source, depth + 1);
    case '{':
        if (depth >= max_depth)
            return false;
        members.clear();
        kind = JSON_HASH;
        return parseHash(source, depth + 1);
    case '+':
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9':
        // The sign or first digit goes back so that readInt reads the whole number.
        source.unget(c);
        if (source.readInt(&integer)) {
            kind = JSON_INTEGER;
            return true;
        }
        kind = JSON_UNDEFINED;
        return false;
    case 't':
        // Only these letters are checked: in "trueish", true is read and the rest is left for
        // whatever reads next.
        if (source.get() != 'r' || source.get() != 'u' || source.get() != 'e')
            return false;
        kind = JSON_BOOL;
        boolean = true;
        return true;
    case 'f':
        if (source.get() != 'a' || source.get() != 'l' || source.get() != 's' || source.get() != 'e')
            return false;
        kind = JSON_BOOL;
        boolean = false;
        return true;
    default:
        return false;
    }
}

// depth counts the containers around the elements, this one included.
bool JsonValue::parseArray(DataSource& source, int depth)
{
    int c = skip_space(source);
    if (c == -1)
        return false;
    if (c == ']')
        return true;
    for (;;) {
        // c is the element's first character, which skip_space already took, so it goes back
        // before parseValue.
        source.unget(c);
        JsonValue item;
        if (!item.parseValue(source, depth))
            return false;
        items.push_back(std::move(item));
        c = skip_space(source);
        if (c != ',') {
            // A long list (10,000 users) stays for the process's life: no room for more.
            items.shrink_to_fit();
            return c == ']';
        }
        c = skip_space(source);
        if (c == ']' || c == -1)   // no trailing comma
            return false;
    }
}

bool JsonValue::parseHash(DataSource& source, int depth)
{
    // settle runs even when parsing fails, so a partial hash is still sorted and lookups on it
    // still work.
    bool done = parseMembers(source, depth);
    members.settle();
    return done;
}

bool JsonValue::parseMembers(DataSource& source, int depth)
{
    int c = skip_space(source);
    if (c == '}')
        return true;
    // Each member must begin with a quoted name; any other character, -1 included, fails.
    while (c == '"') {
        std::string name;
        if (!parseString(source, name))
            return false;
        if (skip_space(source) != ':')
            return false;
        JsonValue value;
        if (!value.parseValue(source, depth))
            return false;
        // Members go in unsorted; parseHash settles them once at the end instead of inserting each
        // one in place.
        members.append(std::move(name), std::move(value));
        c = skip_space(source);
        if (c != ',')
            return c == '}';
        c = skip_space(source);
        if (c == '}')   // no trailing comma
            return false;
    }
    return false;
}

JsonValue json_int(int v)
{
    JsonValue j;
    j.kind = JSON_INTEGER;
    j.integer = v;
    return j;
}

JsonValue json_bool(bool v)
{
    JsonValue j;
    j.kind = JSON_BOOL;
    j.boolean = v;
    return j;
}

JsonValue json_string(const std::string& v)
{
    JsonValue j;
    j.setString(v);
    return j;
}

int int_key(const JsonValue& settings, const char* name, int fallback)
{
    const JsonValue* v = settings.find(name);
    // A missing member, or one of another kind, gives fallback: for {"port":"80"}, int_key on port
    // returns fallback because the value is a string.
    return v && v->kind == JSON_INTEGER ? v->integer : fallback;
}

std::string string_key(const JsonValue& settings, const char* name, const char* fallback)
{
    const JsonValue* v = settings.find(name);
    return v && v->kind == JSON_STRING ? v->text : std::string(fallback);
}

bool bool_key(const JsonValue& settings, const char* name, bool fallback)
{
    const JsonValue* v = settings.find(name);
    return v && v->kind == JSON_BOOL ? v->boolean : fallback;
}

const JsonValue* json_member(const JsonValue& object, const char* name, int kind)
{
    const JsonValue* v = object.find(name);
    // The result is also null when the member exists but has another kind, so callers test one
    // pointer for both cases.
    return v && v->kind == kind ? v : nullptr;
}
