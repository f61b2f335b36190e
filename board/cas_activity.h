// The CAS-A bits of the 256 timeslots as the poller last scanned them, and
// the timeslots whose changes the channels watch. Bit t % 32 of word t / 32
// is timeslot t. The mask is written by the main thread, the snapshot by the
// poller thread; both are atomic words, read word by word.
#pragma once

#include <cstdint>

// Main thread only: watch (or stop watching) a timeslot's CAS-A bit; its
// changes reach the channel as EV_CAS_A_ACTIVITY with the bit as data.
void poller_set_cas_activity_flag(int timeslot);
void poller_clear_cas_activity_flag(int timeslot);
// The timeslot's CAS-A bit in its word position (1 << (t % 32), or 0); -1
// outside 0..255.
int poller_get_cas_a(int timeslot);

// The poller's side: whether any timeslot is watched, the watched bits of
// word that differ from the snapshot, and the scanned words becoming the
// snapshot.
bool cas_watching();
uint32_t cas_watched_changes(int word, uint32_t bits);
void cas_store_snapshot(const uint32_t words[8]);

// Tests: nothing watched, every bit clear.
void cas_activity_reset();
