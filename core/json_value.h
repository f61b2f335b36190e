// The daemon's one structured value (settings, status, commands, records)
// and its own small text form: close to JSON, but integers only (32-bit),
// no null, "undef" for an undefined value, and hash members sorted by name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <memory>
#include <type_traits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// A character source for JsonValue::parse.
class DataSource {
public:
    virtual int get() = 0;                // next character as 0..255, -1 at the end
    virtual void unget(int ch) = 0;       // puts the last character back
    virtual bool readInt(int* out) = 0;   // decimal integer at the current position

protected:
    ~DataSource() = default;
};

// A NUL-terminated buffer that the caller keeps alive; the NUL ends the input.
class MemDataSource final : public DataSource {
public:
    explicit MemDataSource(const char* text) : start(text), pos(text) {}

    int get() override;
    void unget(int ch) override;
    bool readInt(int* out) override;

    // Where reading stopped, for callers that refuse trailing text.
    const char* position() const { return pos; }

private:
    const char* start;
    const char* pos;
};

// An open stream that the caller keeps and closes.
class FileDataSource final : public DataSource {
public:
    explicit FileDataSource(FILE* stream) : f(stream) {}

    int get() override;
    void unget(int ch) override;
    bool readInt(int* out) override;

private:
    FILE* f;
};

enum json_kind {
    JSON_UNDEFINED = 0,
    JSON_BOOL = 1,
    JSON_INTEGER = 2,
    JSON_STRING = 3,
    JSON_ARRAY = 4,
    JSON_HASH = 5,
};

class JsonValue;

// A hash's members, sorted by name byte-wise, with the part of std::map's
// interface the daemon uses: a configuration holds tens of thousands of
// small hashes (its users), and a tree costs more than they do. Each member
// has a block of its own, so that, as in a map, a reference to one stays
// valid while others are added or removed (iterators do not).
class JsonMembers {
public:
    using value_type = std::pair<const std::string, JsonValue>;

private:
    // The members' nodes, owned, in one block that starts with its size and
    // room: one pointer in every value (most values are no hashes).
    class node_list {
    public:
        node_list() = default;
        node_list(node_list&& other) noexcept : block(std::exchange(other.block, nullptr)) {}
        node_list& operator=(node_list&& other) noexcept;
        node_list(const node_list&) = delete;
        node_list& operator=(const node_list&) = delete;
        ~node_list() { clear(); }

        value_type** begin() { return slots(); }
        value_type** end() { return slots() + size(); }
        value_type* const* begin() const { return slots(); }
        value_type* const* end() const { return slots() + size(); }
        size_t size() const { return block ? block->size : 0; }
        bool empty() const { return size() == 0; }
        void swap(node_list& other) noexcept { std::swap(block, other.block); }
        // Deletes the nodes and the block.
        void clear();
        // Takes node; returns where it now is.
        value_type** insert(value_type** at, std::unique_ptr<value_type> node);
        void push_back(std::unique_ptr<value_type> node) { insert(end(), std::move(node)); }
        // Deletes the node at at; returns what follows it.
        value_type** erase(value_type** at);
        // Deletes the nodes from from to the end.
        void truncate(value_type** from);
        void reserve(size_t n);
        void shrink_to_fit();

    private:
        struct header_t {
            uint32_t size, room;
        };
        value_type** slots() const { return block ? reinterpret_cast<value_type**>(block + 1) : nullptr; }
        void resize_block(size_t room);

        header_t* block = nullptr;
    };

public:

    template <bool Const>
    class basic_iterator {
    public:
        using iterator_category = std::bidirectional_iterator_tag;
        using value_type = JsonMembers::value_type;
        using difference_type = std::ptrdiff_t;
        using pointer = std::conditional_t<Const, const value_type*, value_type*>;
        using reference = std::conditional_t<Const, const value_type&, value_type&>;
        using base_type = std::conditional_t<Const, value_type* const*, value_type**>;

        basic_iterator() = default;
        explicit basic_iterator(base_type at) : at(at) {}
        operator basic_iterator<true>() const { return basic_iterator<true>(at); }

        reference operator*() const { return **at; }
        pointer operator->() const { return *at; }
        basic_iterator& operator++() { ++at; return *this; }
        basic_iterator operator++(int) { return basic_iterator(at++); }
        basic_iterator& operator--() { --at; return *this; }
        basic_iterator operator--(int) { return basic_iterator(at--); }
        bool operator==(const basic_iterator& other) const { return at == other.at; }
        base_type base() const { return at; }

    private:
        base_type at{};
    };
    using iterator = basic_iterator<false>;
    using const_iterator = basic_iterator<true>;

    JsonMembers() = default;
    JsonMembers(const JsonMembers& other);
    JsonMembers(JsonMembers&&) noexcept = default;
    JsonMembers& operator=(const JsonMembers& other);
    JsonMembers& operator=(JsonMembers&&) noexcept = default;
    ~JsonMembers() = default;

    iterator begin();
    iterator end();
    const_iterator begin() const;
    const_iterator end() const;
    bool empty() const;
    size_t size() const;
    void clear();
    void swap(JsonMembers& other) noexcept;

    iterator find(std::string_view name);
    const_iterator find(std::string_view name) const;
    size_t count(std::string_view name) const;
    // Adds a missing member as undefined.
    JsonValue& operator[](std::string_view name);
    // Keeps a member already there, like std::map's.
    std::pair<iterator, bool> emplace(std::string name, JsonValue value);
    void insert_or_assign(std::string name, JsonValue value);
    size_t erase(std::string_view name);
    iterator erase(const_iterator it);
    template <class Predicate>
    size_t erase_if(Predicate predicate);

private:
    friend class JsonValue;
    // The parser adds members as they come and sorts them once at the end:
    // a long hash out of order costs no quadratic time.
    void append(std::string name, JsonValue value);
    void settle();
    value_type** lowerBound(std::string_view name);

    node_list list;
};

// An array's elements: one pointer in every value (most values are no
// arrays), the elements in a vector of their own when there are any.
class JsonItems {
public:
    using value_type = JsonValue;
    using iterator = JsonValue*;
    using const_iterator = const JsonValue*;

    JsonItems() = default;
    JsonItems(const JsonItems& other);
    JsonItems(JsonItems&&) noexcept = default;
    JsonItems& operator=(const JsonItems& other);
    JsonItems& operator=(JsonItems&&) noexcept = default;
    JsonItems& operator=(std::vector<JsonValue>&& elements);
    ~JsonItems() = default;

    iterator begin();
    iterator end();
    const_iterator begin() const;
    const_iterator end() const;
    bool empty() const;
    size_t size() const;
    JsonValue& operator[](size_t i);
    const JsonValue& operator[](size_t i) const;
    JsonValue& back();
    void push_back(const JsonValue& value);
    void push_back(JsonValue&& value);
    void resize(size_t n);
    void clear();
    void shrink_to_fit();
    void swap(JsonItems& other) noexcept;

private:
    std::vector<JsonValue>& made();

    std::unique_ptr<std::vector<JsonValue>> list;
};

// Every field stays present whatever the kind: changing the kind leaves the
// fields of the other kinds as they were.
class JsonValue {
public:
    // Remote text reaches the parser (web API, management link): deeper
    // nesting is refused rather than risking the stack of a 1 MiB thread.
    static constexpr int max_depth = 64;

    int8_t kind = JSON_UNDEFINED;   // a json_kind
    bool boolean = false;
    int integer = 0;
    std::string text;
    JsonItems items;
    JsonMembers members;

    JsonValue() = default;
    JsonValue(const JsonValue&) = default;
    JsonValue(JsonValue&&) noexcept = default;
    JsonValue& operator=(const JsonValue& other);
    JsonValue& operator=(JsonValue&& other) noexcept;
    ~JsonValue() = default;

    // The member called name, or null; the kind is not looked at.
    JsonValue* find(const std::string& name);
    const JsonValue* find(const std::string& name) const;

    // Makes the value a hash and adds a missing member as undefined.
    // Code that only reads must use find(): an added undefined member is
    // written "undef", which parse refuses.
    JsonValue& operator[](const std::string& name);

    void setString(const std::string& value);
    void assign(const JsonValue& other);
    void swap(JsonValue& other) noexcept;

    static const char* typeName(int kind);

    // indent 0: compact text; indent n: one element per line, n blanks a level.
    std::string toString(int indent = 0, int depth = 0) const;

    // Reads one value from source into a fresh value; false when the text is
    // not a value. Nothing after the value is read. On failure the value is
    // partly filled and should be discarded.
    bool parse(DataSource& source);

    // Appends the characters after an opening double quote up to the closing
    // one, decoding escapes; false at the end of input or on a bad escape.
    static bool parseString(DataSource& source, std::string& out);
    // Appends s as toString writes a string, quotes included.
    static void writeString(std::string& out, std::string_view s);

private:
    bool parseValue(DataSource& source, int depth);
    bool parseArray(DataSource& source, int depth);
    bool parseHash(DataSource& source, int depth);
    bool parseMembers(DataSource& source, int depth);
    void write(std::string& out, int indent, int depth) const;
};

// JsonItems' and JsonMembers' short functions, here where JsonValue is complete.
inline JsonItems::iterator JsonItems::begin() { return list ? list->data() : nullptr; }
inline JsonItems::iterator JsonItems::end() { return list ? list->data() + list->size() : nullptr; }
inline JsonItems::const_iterator JsonItems::begin() const { return list ? list->data() : nullptr; }
inline JsonItems::const_iterator JsonItems::end() const { return list ? list->data() + list->size() : nullptr; }
inline bool JsonItems::empty() const { return !list || list->empty(); }
inline size_t JsonItems::size() const { return list ? list->size() : 0; }
inline JsonValue& JsonItems::operator[](size_t i) { return (*list)[i]; }
inline const JsonValue& JsonItems::operator[](size_t i) const { return (*list)[i]; }
inline JsonValue& JsonItems::back() { return list->back(); }
inline void JsonItems::push_back(const JsonValue& value) { made().push_back(value); }
inline void JsonItems::push_back(JsonValue&& value) { made().push_back(std::move(value)); }
inline void JsonItems::clear() { list.reset(); }
inline void JsonItems::swap(JsonItems& other) noexcept { list.swap(other.list); }

inline JsonMembers::iterator JsonMembers::begin() { return iterator(list.begin()); }
inline JsonMembers::iterator JsonMembers::end() { return iterator(list.end()); }
inline JsonMembers::const_iterator JsonMembers::begin() const { return const_iterator(list.begin()); }
inline JsonMembers::const_iterator JsonMembers::end() const { return const_iterator(list.end()); }
inline bool JsonMembers::empty() const { return list.empty(); }
inline size_t JsonMembers::size() const { return list.size(); }
inline void JsonMembers::clear() { list.clear(); }
inline void JsonMembers::swap(JsonMembers& other) noexcept { list.swap(other.list); }
inline size_t JsonMembers::count(std::string_view name) const { return find(name) == end() ? 0 : 1; }
inline JsonMembers::iterator JsonMembers::erase(const_iterator it)
{
    return iterator(list.erase(list.begin() + (it.base() - std::as_const(list).begin())));
}

template <class Predicate>
size_t JsonMembers::erase_if(Predicate predicate)
{
    size_t erased = 0;
    for (auto it = list.begin(); it != list.end();) {
        if (predicate(std::as_const(**it))) {
            it = list.erase(it);
            ++erased;
        } else {
            ++it;
        }
    }
    return erased;
}

// Builders and a reader for settings and status objects.
JsonValue json_int(int v);
JsonValue json_bool(bool v);
JsonValue json_string(const std::string& v);
// A member of the wrong kind counts as absent.
int int_key(const JsonValue& settings, const char* name, int fallback);
std::string string_key(const JsonValue& settings, const char* name, const char* fallback = "");
bool bool_key(const JsonValue& settings, const char* name, bool fallback);
const JsonValue* json_member(const JsonValue& object, const char* name, int kind);
