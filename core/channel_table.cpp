/*
 * Holds the timeslot channel table and resolves channel numbers. Numbers 0..255 index the table,
 * 1000 and above go to the registered virtual lookup, and negatives or 256..999 give null.
 */
#include "core/channel_table.h"

#include <atomic>

Mutex channel_table_mutex;
AbstractChannel* channel_table[CHANNEL_TABLE_SIZE] = {};

namespace {
std::atomic<virtual_channel_lookup_fn> virtualLookup{nullptr};
}  // namespace

void channel_table_set_virtual_lookup(virtual_channel_lookup_fn fn) { virtualLookup.store(fn); }

AbstractChannel* channel_by_number(int channel)
{
    if (channel >= 0 && channel < CHANNEL_TABLE_SIZE)
        return channel_table[channel];
    if (channel >= FIRST_VIRTUAL_CHANNEL)
        if (virtual_channel_lookup_fn fn = virtualLookup.load())
            return fn(channel);
    return nullptr;
}
