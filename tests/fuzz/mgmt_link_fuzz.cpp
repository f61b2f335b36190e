// Arbitrary bytes from the chassis controller into the management link's
// deframer, cut into arbitrary pieces, with the variable store's values and
// alarms going out as notifications in between. Every packet handed on must
// hold type and id and fit the receive buffer; it is answered as the
// request handlers answer a Set: from the answer cache when the same id was
// answered less than 2.5 s ago, else with an echo that the cache keeps.
// Every frame the link sends must be a well-escaped frame whose check holds
// and that carries exactly the next answer queued, or a notification that
// parses; every value published while the controller is known goes out.
//
// The first byte cuts the rest into pieces and sizes the transmit room; bit 7
// of the second says whether the controller introduced itself. The first
// byte of each piece moves the clock (x 20 ms) and, at 0xE0 or above,
// publishes that piece as a value (0xF0 and above) or raises or clears an
// alarm.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <string>

#include "board/my_snmp.h"
#include "board/var_store.h"
#include "core/crc.h"
#include "core/log.h"
#include "mgmt/device_settings.h"
#include "mgmt/management_link.h"
#include "mgmt/management_requests.h"

namespace {

uint32_t now_ms = 0;
uint32_t fake_clock() { return now_ms; }

std::deque<std::string> expected;             // answers queued, in order
std::map<std::string, std::string> published;  // ID -> value text not yet seen in a notification

[[noreturn]] void fail(const char* what)
{
    fprintf(stderr, "mgmt_link_fuzz: %s\n", what);
    abort();
}

void echo(ManagementLink& link, const uint8_t* packet, int length)
{
    if (length < 2 || length > ManagementLink::rx_size - 1)
        fail("packet length out of range");
    if (packet[0] & 0x80)
        fail("an answer was handed on");
    MyVarIdList ids;
    ids.parse(packet + 2, length - 2);
    MyVarValueList values;
    values.parse(packet + 2, length - 2);
    // a Set repeated within 2.5 s gets the answer of its id again
    uint32_t age = 0;
    if (packet[0] == MGMT_SET)
        if (const std::string* cached = link.recentAnswer(packet[1], MGMT_DUPLICATE_MS, &age)) {
            if (age >= MGMT_DUPLICATE_MS)
                fail("an answer older than 2.5 s taken from the cache");
            expected.push_back(*cached);
            link.requeue(*cached);
            return;
        }
    std::string answer(reinterpret_cast<const char*>(packet), size_t(length > 1022 ? 1022 : length));
    answer[0] = char(uint8_t(answer[0]) | 0x80);
    expected.push_back(answer);
    link.queueAnswer(answer);
}

// One frame as it went out: the packet and its check.
void frame(const std::string& plain)
{
    uint8_t x = 0;
    uint16_t c16 = 0xFFFF;
    uint32_t c32 = 0xFFFFFFFF;
    for (char ch : plain) {
        x ^= uint8_t(ch);
        c16 = crc16_update(c16, uint8_t(ch));
        c32 = crc32_update(c32, uint8_t(ch));
    }
    if (plain.size() < 3 || (x != 0 && c16 != 0 && c32 != 0))
        fail("frame whose check does not hold");
    uint8_t type = uint8_t(plain[0]);
    if (type & 0x80) {
        if (expected.empty())
            fail("an answer nobody queued");
        const std::string& want = expected.front();
        size_t check = plain.size() - want.size();
        if (plain.size() <= want.size() || (check != 1 && check != 2 && check != 4) ||
            plain.compare(0, want.size(), want) != 0)
            fail("a frame that is not the answer queued next");
        expected.pop_front();
        return;
    }
    // a notification: type, then a list of values (or alarm levels)
    if (type != 2 && type != 4)
        fail("a frame of no known type");
    for (size_t check : {1, 2, 4}) {
        MyVarValueList list;
        if (plain.size() < 1 + check || list.parse(reinterpret_cast<const uint8_t*>(plain.data()) + 1,
                                                   int(plain.size() - 1 - check)) != 0)
            continue;
        if (type == 4)
            for (const auto& [id, v] : list)
                if (published.count(id) && published[id] == v.text)
                    published.erase(id);
        return;
    }
    fail("a notification whose list does not parse");
}

// Drains every queued packet, or a notification when none waits, through
// fillTx in pieces of `piece` bytes and checks each frame.
void drain(ManagementLink& link, int piece, int notifications)
{
    std::string wire;
    for (;;) {
        if (!link.framePending() && !link.popTx()) {
            if (notifications-- <= 0)
                break;
            link.buildNotification();
            if (!link.framePending())
                continue;
        }
        uint8_t out[2048];
        int n = link.fillTx(out, piece);
        if (n <= 0 || n > piece)
            fail("fillTx wrote nothing or too much");
        wire.append(reinterpret_cast<const char*>(out), size_t(n));
        if (link.framePending())
            continue;
        if (wire.empty() || uint8_t(wire.back()) != 0x7E)
            fail("frame without its closing flag");
        std::string plain;
        for (size_t i = 0; i + 1 < wire.size(); i++) {
            uint8_t b = uint8_t(wire[i]);
            if (b == 0x7E)
                fail("flag inside a frame");
            if (b == 0x7D) {
                if (++i + 1 >= wire.size())
                    fail("escape at the end of a frame");
                b = uint8_t(wire[i]) ^ 0x20;
                if (b != 0x7E && b != 0x7D)
                    fail("escaped byte that needs no escape");
            }
            plain += char(b);
        }
        frame(plain);
        wire.clear();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    log_set_sink([](int, const char*) {});
    log_level = 7;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    // the first byte cuts the rest into pieces and sizes the transmit room
    int cut = 1 + data[0] % 97;
    int room = 1 + data[0] % 13;
    bool controller = data[1] & 0x80;
    {
        MutexLock g(varStore.mutex);
        varStore.reset();
    }
    set_device_setting(&DeviceSettings::SWAddress, controller ? "10.0.0.1" : "");
    if (controller)
        varStore.updateSummary();
    expected.clear();
    published.clear();
    now_ms = 1000000;
    ManagementLink link(echo);
    link.setClock(fake_clock);
    for (size_t i = 2; i < size; i += size_t(cut)) {
        size_t n = size - i < size_t(cut) ? size - i : size_t(cut);
        uint8_t b = data[i];
        now_ms += 20u * b;
        if (b >= 0xF0) {
            std::string id = ".1." + std::to_string((b & 15) + 1) + ".0";  // IDs hold no 0 but the last
            std::string text(reinterpret_cast<const char*>(data) + i, n);
            poller_publish_var(id, MyVarValue(text));
            if (controller)
                published[id] = text;
        } else if (b >= 0xE0) {
            poller_set_alarm(".10." + std::to_string((b & 7) + 1) + ".10.0", (b >> 3) & 3);
        }
        link.receive(data + i, int(n));
        link.tick();
        drain(link, room, 0);
    }
    // the store's countdowns run out (alarms go first): what was published goes out
    drain(link, room,
          MyVarStore::alarm_repeats * ManagementLink::alarm_period +
              MyVarStore::value_period * (MyVarStore::value_repeats + 1) + 10);
    if (!expected.empty())
        fail("an answer queued never went out");
    if (!published.empty())
        fail("a value published while the controller is known never went out");
    return 0;
}
