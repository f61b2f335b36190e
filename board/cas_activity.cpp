/*
 * Keeps two arrays of eight atomic 32-bit words: a watch mask that the main thread edits bit by
 * bit, and a snapshot of the last scanned CAS-A bits that the poller replaces whole. The poller
 * finds changes by comparing a new scan with the stored snapshot, so it must call
 * cas_watched_changes before cas_store_snapshot; storing first would hide every change.
 */
#include "board/cas_activity.h"

#include <atomic>

#include "core/log.h"
#include "core/main_thread.h"

namespace {

std::atomic<uint32_t> casActivityMask[8] = {};
std::atomic<uint32_t> casSnapshot[8] = {};

}  // namespace

void poller_set_cas_activity_flag(int timeslot)
{
    if (!on_main_thread()) {
        LOG(LOGF_BOARD, 3, "poller_set_cas_activity_flag() called not from main thread!");
        return;
    }
    if (timeslot < 0 || timeslot > 255) {
        LOG(LOGF_BOARD, 3, "poller_set_cas_activity_flag(): invalid timeslot %d", timeslot);
        return;
    }
    // Timeslot 37 sets bit 5 (0x20) of word 1; fetch_or changes only that bit, so the other 31
    // timeslots in the word keep their state.
    casActivityMask[timeslot / 32].fetch_or(1u << (timeslot % 32));
}

void poller_clear_cas_activity_flag(int timeslot)
{
    if (!on_main_thread()) {
        LOG(LOGF_BOARD, 3, "poller_clear_cas_activity_flag() called not from main thread!");
        return;
    }
    if (timeslot < 0 || timeslot > 255) {
        LOG(LOGF_BOARD, 3, "poller_clear_cas_activity_flag(): invalid timeslot %d", timeslot);
        return;
    }
    casActivityMask[timeslot / 32].fetch_and(~(1u << (timeslot % 32)));
}

int poller_get_cas_a(int timeslot)
{
    if (timeslot < 0 || timeslot > 255) {
        LOG(LOGF_BOARD, 3, "poller_get_cas_a(): invalid timeslot %d", timeslot);
        return -1;
    }
    return static_cast<int>(casSnapshot[timeslot / 32].load() & (1u << (timeslot % 32)));
}

bool cas_watching()
{
    for (const auto& word : casActivityMask)
        if (word.load())
            return true;
    return false;
}

uint32_t cas_watched_changes(int word, uint32_t bits)
{
    // Word must be 0..7, since it is not checked. Example: snapshot 0b0110, scanned bits 0b0011
    // and mask 0b0101 give 0b0101 ^ nothing else: (0110 ^ 0011) & 0101 = 0101.
    return (casSnapshot[word].load() ^ bits) & casActivityMask[word].load();
}

void cas_store_snapshot(const uint32_t words[8])
{
    // Each word is stored on its own, so a reader between two stores can see new and old words
    // mixed.
    for (int w = 0; w < 8; w++)
        casSnapshot[w].store(words[w]);
}

void cas_activity_reset()
{
    for (int w = 0; w < 8; w++) {
        casActivityMask[w].store(0);
        casSnapshot[w].store(0);
    }
}
