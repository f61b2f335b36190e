#include "sip/core/done_records.h"

#include <cstring>
#include <functional>
#include <new>

namespace sipcore {

sock_addr_t DoneRecords::record_t::destination() const
{
    sock_addr_t a;
    memcpy(&a.ss, chars() + key_len, dest_len);
    a.len = dest_len;
    return a;
}

DoneRecords::~DoneRecords()
{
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

DoneRecords::record_t** DoneRecords::bucket(std::string_view key) const
{
    size_t h = std::hash<std::string_view>()(key);
    return const_cast<record_t**>(&buckets[h & (buckets.size() - 1)]);
}

void DoneRecords::unlink(record_t* r)
{
    for (record_t** p = bucket(r->key()); *p; p = &(*p)->next)
        if (*p == r) {
            *p = r->next;
            r->next = nullptr;
            --count;
            return;
        }
}

void DoneRecords::grow()
{
    std::vector<record_t*> old(buckets.empty() ? 16 : buckets.size() * 2, nullptr);
    old.swap(buckets);
    for (record_t* r : old)
        while (r) {
            record_t* next = r->next;
            record_t** b = bucket(r->key());
            r->next = *b;
            *b = r;
            r = next;
        }
}

void DoneRecords::keep(std::string_view key, std::string_view text, const sock_addr_t* dest, int64_t until)
{
    if (key.size() > UINT16_MAX)
        return;
    size_t dest_len = dest && dest->len <= sizeof(sockaddr_in6) ? dest->len : 0;
    void* block = ::operator new(sizeof(record_t) + key.size() + dest_len + text.size());
    auto* r = new (block) record_t;
    r->until_ = until;
    r->key_len = uint16_t(key.size());
    r->text_len = uint32_t(text.size());
    r->dest_len = uint8_t(dest_len);
    char* chars = reinterpret_cast<char*>(r + 1);
    if (!key.empty())
        memcpy(chars, key.data(), key.size());
    if (dest_len)
        memcpy(chars + key.size(), &dest->ss, dest_len);
    if (!text.empty())
        memcpy(chars + key.size() + dest_len, text.data(), text.size());
    if (record_t* old = buckets.empty() ? nullptr : const_cast<record_t*>(find(key))) {
        unlink(old);
        old->replaced = true;
    }
    if (count >= buckets.size())
        grow();
    record_t** b = bucket(r->key());
    r->next = *b;
    *b = r;
    ++count;
    order.push(r);
}

const DoneRecords::record_t* DoneRecords::find(std::string_view key) const
{
    if (buckets.empty())
        return nullptr;
    for (const record_t* r = *bucket(key); r; r = r->next)
        if (r->key() == key)
            return r;
    return nullptr;
}

void DoneRecords::expire(int64_t now)
{
    while (!order.empty() && order.top()->until_ <= now) {
        record_t* r = order.top();
        order.pop();
        if (!r->replaced)
            unlink(r);
        release(r);
    }
}

}  // namespace sipcore
