// A chassis controller's request packets, as the management link hands them
// on after deframing, through the real request handlers: Get, Set and
// control requests, every variable's read and write (network and system
// settings, JSON commands, key-file chunks, call groups and route tables with
// controller-supplied patterns), against the variable store and a recording
// board in a scratch root.
//
// The input is records of [clock step][length, 2 bytes little-endian][packet];
// the clock moves step x 20 ms before each packet, so that a request may come
// again while its answer is still cached. Its first byte chooses standalone
// mode.
// Oracles: every answer is well formed and answers what was asked; a Set
// repeated within 2.5 s is answered from the cache and does nothing; a Set
// answered OK is read back by a Get as what was set, for every variable that
// stores what it is given.
//
// In a network namespace of its own with only lo up: the settings reach the
// interfaces.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "board/my_snmp.h"
#include "fuzz_board.h"
#include "fuzz_management.h"
#include "fuzz_netns.h"
#include "mgmt/device_settings.h"
#include "mgmt/global_config.h"
#include "mgmt/management_link.h"
#include "mgmt/management_requests.h"
#include "mgmt/mgmt_command.h"
#include "mgmt/network_settings.h"
#include "mgmt/poller.h"
#include "mgmt/var_table.h"
#include "proxy/proxy_tables.h"
#include "proxy/repro_api.h"

using fuzz::check;

namespace {

uint32_t now_ms = 0;
uint32_t fake_clock() { return now_ms; }

std::string hex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
        out += ' ';
    }
    return out;
}

// The packets the link queued, without their XOR8 check.
std::vector<std::string> answers(ManagementLink& link)
{
    std::vector<std::string> out;
    while (link.popTx()) {
        uint8_t wire[4 * ManagementLink::tx_size];
        int n = link.fillTx(wire, sizeof wire);
        check(n >= 2 && wire[n - 1] == ManagementLink::FLAG && !link.framePending(), "an answer not sent whole");
        std::string p;
        for (int i = 0; i + 1 < n; i++)
            p += char(wire[i] == ManagementLink::ESC ? wire[++i] ^ 0x20 : wire[i]);
        check(link.checkMode() == ManagementLink::XOR8, "the link left XOR8");
        p.pop_back();
        out.push_back(p);
    }
    return out;
}

// Variables that keep what they are given, and how a read shows it: the
// value read back for a value written, or false when that write keeps
// nothing to compare (an empty address shows the interface's own).
bool read_back(const std::string& id, const MyVarValue& set, const MyVarValue& got)
{
    auto low8 = [](int64_t v) { return uint8_t(v); };
    static const char* const texts[] = {".6.0", ".30.6.1.0", ".30.8.1.0"};
    static const char* const addresses[] = {".5.0", ".7.0", ".8.0", ".11.0"};
    static const char* const bytes[] = {".13.0", ".16.0", ".17.0"};
    for (const char* t : texts)
        if (id == t)
            return got.type == MyVarValue::STRING && got.text == set.text;
    for (const char* t : addresses)
        if (id == t)
            return set.text.empty() || (got.type == MyVarValue::STRING && got.text == set.text);
    for (const char* t : bytes)
        if (id == t)
            return got.type == MyVarValue::INT8 && low8(got.value) == low8(set.value);
    if (id.rfind(".14.", 0) == 0 && id.size() == 9 && id.compare(5, 4, ".1.0") == 0 && id[4] >= '1' && id[4] <= '8')
        return got.type == MyVarValue::INT8 && low8(got.value) == low8(set.value);
    if (id == ".30.1.1.0") {
        // read as a decimal number: only its canonical text reads back as it was
        char* end = nullptr;
        long m = strtol(set.text.c_str(), &end, 10);
        bool canonical = !set.text.empty() && *end == '\0' && std::to_string(m) == set.text;
        return !canonical || got.text == set.text;
    }
    return true;
}

struct Harness {
    ManagementLink link{handle_request};
    // the harness's own reads: they must not touch the link's answer cache
    ManagementLink reader{nullptr};

    Harness()
    {
        link.setClock(fake_clock);
        reader.setClock(fake_clock);
        // spend the CRC-32 probe of the start: answers then carry XOR8
        for (ManagementLink* l : {&link, &reader}) {
            l->queueAnswer(std::string("\x80\x00", 2));
            answers(*l);
        }
    }

    MyVarValue get(const std::string& id)
    {
        MyVarIdList ids;
        ids.insert(id);
        uint8_t packet[2 + 512] = {MGMT_GET, 7};
        int n = ids.serialize(packet + 2, sizeof packet - 2);
        check(n > 0, "a Get of one ID cannot be written", id);
        handle_get_request(reader, packet, 2 + n);
        std::vector<std::string> got = answers(reader);
        check(got.size() == 1, "a Get of one ID not answered once", id);
        MyVarStatusValueList values;
        check(values.parse(reinterpret_cast<const uint8_t*>(got[0].data()) + 2, int(got[0].size()) - 2) == 0 &&
                  values.size() == 1 && values.count(id),
              "a Get of one ID answered otherwise", id + ": " + hex(got[0]));
        return values[id];
    }

    // What a request could have done since the last call: the events it
    // posted and what it did to the board, then the settings as they are.
    std::string effects()
    {
        std::string s;
        for (const auto& e : fuzz::drain_events())
            s += "event " + e + "\n";
        for (const auto& b : fuzz::RecordingBoard::get().take())
            s += b + "\n";
        s += "----\n";
        DeviceSettings d = device_settings();
        for (const std::string* f : {&d.ipaddr, &d.netmask, &d.ipaddr2, &d.netmask2, &d.gateway, &d.dns,
                                     &d.SWAddress, &d.ntpServer, &d.ntpOverride})
            s += "setting " + *f + "\n";
        s += "numbers " + std::to_string(d.master) + " " + std::to_string(d.syncChan) + " " +
             std::to_string(d.ipv6Mode) + " " + std::to_string(tdm0_mode.load()) + "\n";
        return s;
    }

    void request(const std::string& packet)
    {
        const uint8_t* p = reinterpret_cast<const uint8_t*>(packet.data());
        int n = int(packet.size());
        std::string before = effects();
        before = before.substr(before.find("----\n"));
        uint32_t age = 0;
        const std::string* cached =
            n >= 2 && p[0] == MGMT_SET ? link.recentAnswer(p[1], MGMT_DUPLICATE_MS, &age) : nullptr;
        std::string repeat = cached ? *cached : std::string();

        handle_request(link, p, n);
        std::vector<std::string> got = answers(link);
        fuzz::reap_children();
        check(got.size() <= 1, "more than one answer to a request", hex(packet));
        if (n < 2)
            return;
        if (cached) {
            check(got.size() == 1 && got[0] == repeat, "a repeated Set not answered from the cache", hex(packet));
            check(effects() == before, "a repeated Set did something", hex(packet));
            return;
        }
        if (got.empty())
            return;
        const std::string& a = got[0];
        check(a.size() >= 2 && uint8_t(a[0]) == (p[0] | MGMT_ANSWER) && a[1] == packet[1],
              "an answer of another type or id", hex(packet) + "-> " + hex(a));
        check(a.size() <= size_t(2 + MGMT_ANSWER_ROOM), "an answer beyond its room", hex(a));
        const uint8_t* body = reinterpret_cast<const uint8_t*>(a.data()) + 2;
        int length = int(a.size()) - 2;
        if (p[0] == MGMT_GET) {
            MyVarIdList asked;
            check(asked.parse(p + 2, n - 2) == 0, "a Get answered whose list does not parse", hex(packet));
            MyVarStatusValueList values;
            check(length == 0 || values.parse(body, length) == 0, "a Get answer that does not parse", hex(a));
            for (const auto& [id, v] : values)
                check(asked.count(id) == 1, "a Get answers an ID not asked", id);
        } else if (p[0] == MGMT_SET) {
            MyVarValueList set;
            check(set.parse(p + 2, n - 2) == 0, "a Set answered whose list does not parse", hex(packet));
            MyVarStatusList statuses;
            check(statuses.parse(body, length) == 0 && statuses.size() == set.size(),
                  "a Set answer that does not parse or leaves IDs out", hex(packet) + "-> " + hex(a));
            for (const auto& [id, value] : set) {
                auto s = statuses.find(id);
                check(s != statuses.end() && s->second >= VAR_OK && s->second <= VAR_ERROR,
                      "a Set answer without the ID's status", id);
                if (s->second != VAR_OK)
                    continue;
                MyVarValue back = get(id);
                check(back.status != VAR_OK || read_back(id, value, back), "a Set is read back otherwise",
                      id + " set " + value.text + "/" + std::to_string(value.value) + ", read " + back.text + "/" +
                          std::to_string(back.value));
            }
        }
    }
};

void fresh(bool standalone)
{
    fuzz::clear_root();
    repro_proxy_chunks_reset();
    repro_update_callgroups(JsonValue());
    fuzz::reset_management(standalone);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::enter_netns("mgmt_request_fuzz");
    fuzz::scratch_root("mgmt-request-fuzz");
    fuzz::RecordingBoard::install();
    fuzz::make_event_queue();
    poller_set_sleep([](int) {});
    var_table_init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    fresh(data[0] & 1);
    now_ms = 1000000;
    Harness h;
    for (size_t at = 1; at + 3 <= size;) {
        now_ms += 20u * data[at];
        size_t n = data[at + 1] | size_t(data[at + 2]) << 8;
        at += 3;
        n = std::min(n, size - at);
        h.request(std::string(reinterpret_cast<const char*>(data) + at, n));
        at += n;
    }
    return 0;
}
