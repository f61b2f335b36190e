#include "mgmt/sip_user_list.h"

#include <cstdint>
#include <vector>

#include "mgmt/global_config.h"
#include "ua/user_directory.h"

namespace {

// Entries one after the other: a user of a name and a password alone (most
// of them) as SHORT, the length of the name (7 bits a byte, low first), the
// name and the password; any other entry as its compact text, which never
// starts with SHORT. The list only comes from parsed text, which holds no
// undefined value: every entry reads back as it was.
class Entries {
public:
    size_t size() const { return ends.size(); }
    void clear()
    {
        texts = std::string();
        ends = std::vector<uint32_t>();
    }
    void push(const JsonValue& entry)
    {
        const JsonValue* n = json_member(entry, "n", JSON_STRING);
        const JsonValue* p = json_member(entry, "p", JSON_STRING);
        if (entry.kind == JSON_HASH && n && p && entry.members.size() == 2) {
            texts += SHORT;
            for (size_t left = n->text.size();; left >>= 7) {
                texts += char((left & 127) | (left >= 128 ? 128 : 0));
                if (left < 128)
                    break;
            }
            texts += n->text;
            texts += p->text;
        } else {
            texts += entry.toString();
        }
        ends.push_back(uint32_t(texts.size()));
    }
    void assign(const JsonItems& items)
    {
        clear();
        for (const JsonValue& item : items)
            push(item);
        shrink();
    }
    void shrink()
    {
        texts.shrink_to_fit();
        ends.shrink_to_fit();
    }
    JsonValue at(size_t i) const
    {
        size_t at = i ? ends[i - 1] : 0, end = ends[i];
        JsonValue v;
        if (texts[at] == SHORT) {
            size_t n = 0;
            for (int shift = 0;; shift += 7) {
                auto byte = static_cast<unsigned char>(texts[++at]);
                n |= size_t(byte & 127) << shift;
                if (byte < 128)
                    break;
            }
            ++at;
            v["n"].setString(texts.substr(at, n));
            v["p"].setString(texts.substr(at + n, end - at - n));
            return v;
        }
        // Its own NUL-terminated copy: a number would read on into the next entry.
        std::string text = texts.substr(at, end - at);
        MemDataSource source(text.c_str());
        v.parse(source);
        return v;
    }

private:
    static constexpr char SHORT = 1;
    std::string texts;
    std::vector<uint32_t> ends;  // where each entry ends
};

Entries entries;  // guarded by globalConfigMutex

// globalConfigMutex is held. globalConfig's "userlist" when it is an array,
// after its items (what a fresh configuration brought) joined the list.
JsonValue* config_array(bool fresh = false)
{
    JsonValue* list = globalConfig.kind == JSON_HASH ? globalConfig.find("userlist") : nullptr;
    if (!list || list->kind != JSON_ARRAY) {
        entries.clear();
        return nullptr;
    }
    if (fresh || !list->items.empty()) {
        entries.assign(list->items);
        list->items.clear();
    }
    return list;
}

// globalConfigMutex is held: before the proxy's, the directory follows the list.
void feed()
{
    ua_replace_user_directory(entries.size(), [](size_t i) { return entries.at(i); });
}

void write_break(std::string& out, int indent, int level)
{
    if (indent > 0) {
        out += '\n';
        out.append(size_t(level) * size_t(indent), ' ');
    }
}

// The list as JsonValue::write writes an array at depth.
void write_list(std::string& out, int indent, int depth)
{
    out += '[';
    for (size_t i = 0; i < entries.size(); ++i) {
        if (i)
            out += ',';
        write_break(out, indent, depth + 1);
        out += entries.at(i).toString(indent, depth + 1);
    }
    if (entries.size())
        write_break(out, indent, depth);
    out += ']';
}

}  // namespace

void sip_user_list_apply()
{
    std::lock_guard<std::recursive_mutex> lock(globalConfigMutex);
    if (config_array(true))
        feed();
}

bool sip_user_list_get(JsonValue& out)
{
    std::lock_guard<std::recursive_mutex> lock(globalConfigMutex);
    if (!config_array())
        return false;
    out = JsonValue();
    out.kind = JSON_ARRAY;
    for (size_t i = 0; i < entries.size(); ++i)
        out.items.push_back(entries.at(i));
    return true;
}

void sip_user_list_add(const JsonValue& user)
{
    std::lock_guard<std::recursive_mutex> lock(globalConfigMutex);
    if (!config_array()) {
        JsonValue& list = globalConfig["userlist"];
        list = JsonValue();
        list.kind = JSON_ARRAY;
    }
    entries.push(user);
    feed();
}

void sip_user_list_delete(const std::string& name)
{
    std::lock_guard<std::recursive_mutex> lock(globalConfigMutex);
    if (!config_array()) {
        JsonValue& list = globalConfig["userlist"];
        list = JsonValue();
        list.kind = JSON_ARRAY;
    }
    Entries kept;
    for (size_t i = 0; i < entries.size(); ++i) {
        JsonValue user = entries.at(i);
        const JsonValue* n = user.kind == JSON_HASH ? json_member(user, "n", JSON_STRING) : nullptr;
        if (n && n->text != name)
            kept.push(user);
    }
    kept.shrink();
    entries = std::move(kept);
    feed();
}

std::string global_config_text(int indent)
{
    std::lock_guard<std::recursive_mutex> lock(globalConfigMutex);
    const JsonValue* list = config_array();
    if (!list)
        return globalConfig.toString(indent);
    // As JsonValue::write writes a hash, the list where its empty array is.
    std::string out = "{";
    bool first = true;
    for (const auto& [name, value] : globalConfig.members) {
        if (!first)
            out += ',';
        first = false;
        write_break(out, indent, 1);
        out += json_string(name).toString();
        out += ':';
        if (&value == list)
            write_list(out, indent, 1);
        else
            out += value.toString(indent, 1);
    }
    if (!first)
        write_break(out, indent, 0);
    out += '}';
    return out;
}

void sip_user_list_reset()
{
    std::lock_guard<std::recursive_mutex> lock(globalConfigMutex);
    entries.clear();
}
