// The timeslot channels, indexed by channel number. Entries are created and
// deleted only by the main thread; other threads only read a channel.
#pragma once

#include "core/abstract_channel.h"
#include "core/mutex.h"

constexpr int CHANNEL_TABLE_SIZE = 256;
// Channels without a timeslot are numbered from here on.
constexpr int FIRST_VIRTUAL_CHANNEL = 1000;

// Guards channel_table and the channels in it; the main thread holds it for
// the whole dispatch of an event and whenever it changes an entry.
extern Mutex channel_table_mutex;
extern AbstractChannel* channel_table[CHANNEL_TABLE_SIZE];

// The channel a number names: a timeslot's from the table, a virtual
// channel's through the lookup its owner registered; null when there is
// none. Main thread only: the virtual channels' owner keeps them without a
// lock.
AbstractChannel* channel_by_number(int channel);

// The virtual channels live above this layer, so their owner registers how
// to find one by its id. Null: there are none.
typedef AbstractChannel* (*virtual_channel_lookup_fn)(int id);
void channel_table_set_virtual_lookup(virtual_channel_lookup_fn fn);
