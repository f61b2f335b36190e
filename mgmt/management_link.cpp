/*
 * Frames management packets on a byte stream. Bytes between FLAG markers form a frame, ESC makes
 * the next byte XOR 0x20, and the last 1, 2 or 4 bytes are an XOR sum, a CRC-16 or a CRC-32.
 * byte() computes all three checks at once, so endFrame can accept a frame in the current mode or
 * see that the controller switched modes; good requests go to the handler. Outgoing packets are
 * queued and copied to tx_ by popTx, or built there by buildNotification. appendCheck seals them
 * and fillTx drains them, escaping bytes in place. tick() counts down fallback_ and probe_, which
 * return the link to XOR8 and time the CRC-32 probes.
 */
#include "mgmt/management_link.h"

#include <cstring>

#include "board/my_snmp.h"
#include "board/var_store.h"
#include "core/crc.h"
#include "core/log.h"
#include "core/scheduler.h"
#include "mgmt/device_settings.h"

namespace {

// The first byte of a Get answer. appendCheck looks for it to decide when to attach a CRC-32 probe
// in XOR8.
constexpr uint8_t GET_ANSWER = 0x80;
constexpr uint8_t ALARM_NOTIFICATION = 2;
constexpr uint8_t VALUE_NOTIFICATION = 4;
// type and id: anything shorter is no request
constexpr int MIN_PACKET = 2;

// Gives each byte as a space and two hex digits: bytes 0x7e and 0x01 give " 7e 01". Used for the
// short-packet log lines.
std::string hex_bytes(const uint8_t* p, int n)
{
    std::string out;
    char b[4];
    for (int i = 0; i < n; i++) {
        snprintf(b, sizeof b, " %02x", p[i]);
        out += b;
    }
    return out;
}

// Decides whether a frame that passed a CRC but failed the XOR check is a real request. Callers
// pass the bytes after type and id, less the candidate check, and an id list that parses is taken
// as proof of that CRC mode.
bool is_id_list(const uint8_t* data, int length)
{
    // a frame too short to hold type, id and the check holds no list
    if (length < 0)
        return false;
    MyVarIdList ids;
    return ids.parse(data, length) == 0;
}

}  // namespace

ManagementLink::ManagementLink(MgmtRequestHandler handler) : handler_(handler)
{
    memset(rx_, 0, sizeof rx_);
    memset(tx_, 0, sizeof tx_);
}

uint32_t ManagementLink::now() const { return now_ ? now_() : sched_get_time_ms(); }

// Each check restarts from its initial value: 0 for the XOR, all ones for the CRCs. endFrame then
// tests each accumulator against 0 over the whole frame, check bytes included.
void ManagementLink::freshFrame()
{
    rxCount_ = 0;
    escape_ = false;
    xor_ = 0;
    crc16_ = 0xFFFF;
    crc32_ = 0xFFFFFFFF;
}

void ManagementLink::receive(const uint8_t* data, int length)
{
    for (int i = 0; i < length; i++)
        byte(data[i]);
}

// A FLAG outside a frame only opens one. Inside a frame it closes it: with an ESC pending or fewer
// than 4 bytes the frame is discarded, otherwise endFrame judges it. Either way the state is reset
// and inFrame_ stays set, so one FLAG both ends a frame and starts the next.
void ManagementLink::byte(uint8_t b)
{
    if (b == FLAG) {
        if (!inFrame_) {
            inFrame_ = true;
        } else if (escape_) {
            LOG(LOGF_BOARD, 3, "Unexpected flag byte received");
        } else if (rxCount_ == 0) {
            return;   // flags may repeat
        } else if (rxCount_ < 4) {
            LOG(LOGF_SYSTEM, 4, "SHORT packet received:%s", hex_bytes(rx_, rxCount_).c_str());
        } else {
            endFrame();
        }
        freshFrame();
        return;
    }
    if (!inFrame_)
        return;
    // Two ESCs in a row cannot be valid. The frame is dropped and inFrame_ cleared, so bytes are
    // ignored until the next FLAG.
    if (b == ESC) {
        if (!escape_) {
            escape_ = true;
            return;
        }
        LOG(LOGF_SYSTEM, 3, "Error: double ESC received");
        freshFrame();
        inFrame_ = false;
        return;
    }
    if (escape_) {
        escape_ = false;
        b ^= 0x20;
    }
    // The checks run over the unescaped byte, matching appendCheck, which computes them before
    // fillTx escapes anything.
    xor_ ^= b;
    crc16_ = crc16_update(crc16_, b);
    crc32_ = crc32_update(crc32_, b);
    if (rxCount_ < rx_size) {
        rx_[rxCount_++] = b;
        return;
    }
    // too long for any packet: lost, and the next flag starts afresh
    freshFrame();
    inFrame_ = false;
}

// c is the number of check bytes to strip. In a CRC mode only that CRC counts. In XOR8 a zero XOR
// accepts the frame, and a zero CRC with a nonzero XOR switches modes only when the body parses as
// an id list; CRC-32 is tried first. Example: in XOR8, a 10-byte frame with a zero CRC-32, a
// nonzero XOR and an id list in bytes 2..5 switches to CRC32 and hands 6 bytes to the handler.
void ManagementLink::endFrame()
{
    int n = rxCount_;
    bool good = false;
    int c = 1;
    if (mode_ == CRC16) {
        good = crc16_ == 0;
        c = 2;
    } else if (mode_ == CRC32) {
        good = crc32_ == 0;
        c = 4;
    } else if (crc32_ == 0) {
        if (xor_ == 0) {
            good = true;
        } else if (is_id_list(rx_ + 2, n - 6)) {
            LOG(LOGF_SYSTEM, 6, "switching to CRC32 mode");
            mode_ = CRC32;
            good = true;
            c = 4;
        }
    } else if (crc16_ == 0) {
        if (xor_ == 0) {
            good = true;
        } else if (is_id_list(rx_ + 2, n - 4)) {
            LOG(LOGF_SYSTEM, 6, "switching to CRC16 mode");
            mode_ = CRC16;
            good = true;
            c = 2;
        }
    } else {
        // Neither CRC is zero, so only the XOR sum can accept the frame.
        good = xor_ == 0;
    }
    if (!good)
        return;
    if (n - c < MIN_PACKET) {
        // a good CRC-32 over 4 or 5 bytes leaves no type and id
        LOG(LOGF_SYSTEM, 4, "SHORT packet received:%s", hex_bytes(rx_, n).c_str());
        return;
    }
    // Each good frame in a CRC mode restarts the countdown after which tick() falls back to XOR8,
    // so a CRC mode lasts only while such frames keep arriving.
    if (mode_ != XOR8)
        fallback_ = crc_fallback;
    if (rx_[0] & 0x80)
        return;   // an answer: the gateway asks nothing
    if (handler_)
        handler_(*this, rx_, n - c);
}

// Appends the current mode's check after tx_[0..length), so tx_ needs room for up to 4 more bytes.
// It then arms fillTx, with txLeft_ counting the frame bytes plus one for the closing FLAG. CRCs
// go most significant byte first. In XOR8, a CRC-32 probe goes on a Get answer only when probe_
// has reached 0, and probe_ is then reloaded to probe_period.
void ManagementLink::appendCheck(int length)
{
    int n = length;
    if (mode_ == CRC16) {
        uint16_t crc = 0xFFFF;
        for (int i = 0; i < length; i++)
            crc = crc16_update(crc, tx_[i]);
        tx_[n++] = uint8_t(crc >> 8);
        tx_[n++] = uint8_t(crc);
    } else if (mode_ == CRC32 || (probe_ == 0 && length > 0 && tx_[0] == GET_ANSWER)) {
        // in XOR8 a Get answer now and then carries a CRC-32, so that a
        // controller able to use it can switch
        if (mode_ == XOR8)
            probe_ = probe_period;
        uint32_t crc = 0xFFFFFFFF;
        for (int i = 0; i < length; i++)
            crc = crc32_update(crc, tx_[i]);
        for (int shift = 24; shift >= 0; shift -= 8)
            tx_[n++] = uint8_t(crc >> shift);
    } else {
        uint8_t x = 0;
        for (int i = 0; i < length; i++)
            x ^= tx_[i];
        tx_[n++] = x;
    }
    txPos_ = 0;
    txLeft_ = n + 1;
}

// Copies up to space bytes of the armed frame into out, with txPos_ and txLeft_ carrying the
// position between calls. Example: frame {0x01, FLAG} with space 2 writes 0x01 and ESC and
// rewrites tx_[1] to FLAG^0x20. The next call continues from that rewritten byte and ends with the
// closing FLAG.
int ManagementLink::fillTx(uint8_t* out, int space)
{
    int w = 0;
    while (txLeft_ > 1 && w < space) {
        uint8_t b = tx_[txPos_];
        if (b == FLAG || b == ESC) {
            out[w++] = ESC;
            // the frame keeps the second half, so a full buffer may split the pair
            tx_[txPos_] = b ^ 0x20;
            if (w == space)
                return w;
            b = tx_[txPos_];
        }
        out[w++] = b;
        txPos_++;
        txLeft_--;
    }
    // The closing FLAG goes out only after every frame byte and only if room remains. txLeft_ 0
    // then lets popTx load the next packet.
    if (txLeft_ == 1 && w < space) {
        out[w++] = FLAG;
        txLeft_ = 0;
    }
    return w;
}

// fallback_ counts down from crc_fallback after the last good CRC frame. At zero the link returns
// to XOR8 with probe_ one short of probe_period, so the first probe comes a tick early. In XOR8
// probe_ otherwise falls to 0, where appendCheck may attach the next probe.
void ManagementLink::tick()
{
    if (fallback_ > 0) {
        if (--fallback_ == 0) {
            mode_ = XOR8;
            LOG(LOGF_SYSTEM, 6, "switching to XOR8 mode");
            probe_ = probe_period - 1;
        }
    } else if (mode_ == XOR8 && probe_ > 0) {
        probe_--;
    }
}

// Every answer is queued. One holding at least type and id is also cached by its id byte with the
// current time, so recentAnswer can replay it; each id has one slot, and a newer answer replaces
// the older one.
void ManagementLink::queueAnswer(const std::string& packet)
{
    queue_.push_back(packet);
    if (packet.size() >= 2) {
        CachedAnswer& c = cache_[uint8_t(packet[1])];
        c.packet = packet;
        c.time = now();
    }
}

// Queues without touching the cache, so a replayed answer keeps its first time and the duplicate
// window is not extended.
void ManagementLink::requeue(const std::string& packet) { queue_.push_back(packet); }

const std::string* ManagementLink::recentAnswer(int id, uint32_t maxAge, uint32_t* age) const
{
    const CachedAnswer& c = cache_[uint8_t(id)];
    if (c.packet.empty())
        return nullptr;
    // Unsigned subtraction keeps the age right across a wrap of the millisecond clock: cached at
    // 0xFFFFFF00 and read at 0x100 gives 0x200.
    uint32_t a = now() - c.time;
    if (a >= maxAge)
        return nullptr;
    if (age)
        *age = a;
    return &c.packet;
}

// Loads the next packet only when no frame is still being sent. The tx_size-4 limit leaves room
// for the longest check. A dropped oversize packet returns false and leaves the rest of the queue
// for later calls.
bool ManagementLink::popTx()
{
    if (txLeft_ != 0 || queue_.empty())
        return false;
    std::string packet = std::move(queue_.front());
    queue_.pop_front();
    if (packet.size() > size_t(tx_size - 4)) {
        LOG(LOGF_SYSTEM, 3, "packet of %zu bytes too long for the link, dropped", packet.size());
        return false;
    }
    memcpy(tx_, packet.data(), packet.size());
    appendCheck(int(packet.size()));
    return true;
}

// Serializes type and list straight into tx_ and arms it, bypassing queue_ and the answer cache.
bool ManagementLink::sendList(uint8_t type, const MyVarValueList& list)
{
    tx_[0] = type;
    int n = list.serialize(tx_ + 1, notification_room);
    if (n < 0) {
        LOG(LOGF_SYSTEM, 4, "MyVarValueList::serialize() error");
        return false;
    }
    appendCheck(1 + n);
    return true;
}

// Builds at most one notification per call, in this order: pending alarm chunks; then, once the
// controller's address is known, the alarm repeat countdown; then pending value entries; then the
// value repeat countdown, which only loads valuesSending for a later call. Alarm lists longer than
// alarm_chunk go out through alarmChunks, alarm_chunk entries per packet.
void ManagementLink::buildNotification()
{
    // read before the store's lock: the two locks are never nested
    bool controllerKnown = !device_setting(&DeviceSettings::SWAddress).empty();
    MyVarStore& s = varStore;
    MutexLock lock(s.mutex);

    if (!s.alarmChunks.empty()) {
        MyVarValueList chunk;
        auto it = s.alarmChunks.begin();
        for (int i = 0; i < alarm_chunk && it != s.alarmChunks.end(); i++) {
            chunk.insert(*it);
            it = s.alarmChunks.erase(it);
        }
        sendList(ALARM_NOTIFICATION, chunk);
        return;
    }
    if (!controllerKnown)
        return;

    // Each expiry of the countdown resends the whole alarmChanges list, alarm_period calls apart
    // and alarmRepeat times in all; after the last send the list is cleared.
    if (s.alarmRepeat != 0 && s.alarmCountdown != 0) {
        if (--s.alarmCountdown == 0) {
            if (s.alarmChanges.size() <= size_t(alarm_chunk))
                sendList(ALARM_NOTIFICATION, s.alarmChanges);
            else
                s.alarmChunks = s.alarmChanges;
            if (--s.alarmRepeat == 0)
                s.alarmChanges.clear();
            s.alarmCountdown = alarm_period;
        }
        return;
    }

    if (!s.valuesSending.empty()) {
        tx_[0] = VALUE_NOTIFICATION;
        int used = 0;
        int written = 0;
        // Entries with repeat 0 are erased unsent, and sent entries are erased as they are
        // written. The first entry that does not fit ends the packet and waits for the next call;
        // only an entry that cannot fit even alone is dropped.
        for (auto it = s.valuesSending.begin(); it != s.valuesSending.end();) {
            if (it->second.repeat > 0) {
                uint8_t* p = tx_ + 1 + used;
                int room = notification_room - used;
                int idLen = encode_var_id(p, size_t(room), it->first);
                int valueLen = idLen < 0 ? -1 : it->second.encode(p + idLen, size_t(room - idLen));
                if (valueLen < 0) {
                    if (written > 0)
                        break;   // goes into a later packet
                    // it would stop every later value notification for good
                    LOG(LOGF_SYSTEM, 4, "value of %s does not fit into a notification, dropped",
                        it->first.c_str());
                    it = s.valuesSending.erase(it);
                    continue;
                }
                used += idLen + valueLen;
                written++;
            }
            it = s.valuesSending.erase(it);
        }
        if (written > 0)
            appendCheck(1 + used);
        return;
    }

    // At expiry valuesSending becomes a copy of values taken before the decrement, so an entry
    // with repeat r is sent r times at most; after valueRepeat expiries values is cleared.
    if (s.valueRepeat != 0 && s.valueCountdown != 0) {
        if (--s.valueCountdown == 0) {
            s.valuesSending = s.values;
            for (auto& entry : s.values)
                if (entry.second.repeat > 0)
                    entry.second.repeat--;
            if (--s.valueRepeat == 0)
                s.values.clear();
            s.valueCountdown = MyVarStore::value_period;
        }
    }
}
