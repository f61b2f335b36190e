#include "sip/core/done_records.h"

#include <cstring>
#include <new>

namespace sipcore {

sock_addr_t DoneRecords::record_t::destination() const
{
    sock_addr_t a;
    memcpy(&a.ss, &dest, dest_len);
    a.len = dest_len;
    return a;
}

DoneRecords::~DoneRecords()
{
    table.clear();
    while (!order.empty()) {
        release(order.top());
        order.pop();
    }
}

void DoneRecords::release(record_t* r)
{
    r->~record_t();
    ::operator delete(r);
}

void DoneRecords::keep(std::string_view key, std::string_view text, const sock_addr_t* dest, int64_t until)
{
    void* block = ::operator new(sizeof(record_t) + key.size() + text.size());
    auto* r = new (block) record_t;
    r->until_ = until;
    r->key_len = uint32_t(key.size());
    r->text_len = uint32_t(text.size());
    if (dest && dest->len <= sizeof r->dest) {
        r->dest_len = uint8_t(dest->len);
        memcpy(&r->dest, &dest->ss, dest->len);
    }
    char* chars = reinterpret_cast<char*>(r + 1);
    if (!key.empty())
        memcpy(chars, key.data(), key.size());
    if (!text.empty())
        memcpy(chars + key.size(), text.data(), text.size());
    if (auto it = table.find(key); it != table.end()) {
        (*it)->replaced = true;
        table.erase(it);
    }
    table.insert(r);
    order.push(r);
}

const DoneRecords::record_t* DoneRecords::find(std::string_view key) const
{
    auto it = table.find(key);
    return it == table.end() ? nullptr : *it;
}

void DoneRecords::expire(int64_t now)
{
    while (!order.empty() && order.top()->until_ <= now) {
        record_t* r = order.top();
        order.pop();
        if (!r->replaced)
            table.erase(r);
        release(r);
    }
}

}  // namespace sipcore
