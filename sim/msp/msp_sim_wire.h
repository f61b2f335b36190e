// What the simulated media processor shares between its files: its limits
// and the helpers that build answers (the function codes are the driver's).
#pragma once

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "msp/wire/function_codes.h"
#include "msp/wire/msp_names.h"
#include "msp/wire/msp_protocol.h"

namespace msp_sim {

constexpr size_t ADDRESS = MSP_SOCKET_ADDRESS_SIZE;
// Buffered play-out the simulator keeps before it holds answers back.
constexpr int PLAY_AHEAD_MS = 60;
constexpr int CID_DONE_MS = 300;
constexpr size_t HDLC_PIECE = 247;
constexpr size_t MAX_PLAY_OFFSETS = 4096;
// Commands kept, the newest: over a minute of the demo's board (about 200 a
// second), the whole of any test; older ones are dropped.
constexpr size_t MAX_LOG = 20000;
constexpr size_t HDLC_WINDOW = 16;   // HDLC frames a channel's state keeps


// Status the simulator refuses with when a reference names nothing it holds.
constexpr uint16_t SIM_ERR_NO_SUCH_OBJECT = 0x0005;
constexpr uint16_t ERR_TDMDRV_INVTS = 0xFFBD;

// The answer skeleton: same index, type and FC, the given class.
inline std::vector<uint8_t> reply(const uint8_t* m, uint8_t cls, size_t dataBytes)
{
    std::vector<uint8_t> r(msp_round4(MSP_HEADER_SIZE + dataBytes), 0);
    r[0] = static_cast<uint8_t>(MSP_HEADER_SIZE + dataBytes);
    r[1] = m[1];
    r[2] = cls;
    r[3] = m[3];
    r[4] = m[4];
    r[5] = m[5];
    return r;
}

inline std::vector<uint8_t> status_reply(const uint8_t* m, uint16_t status, size_t dataBytes = 2)
{
    auto r = reply(m, MSP_CLASS_RESPONSE, dataBytes);
    msp_put_u16(r.data(), 8, status);
    return r;
}

// A row of a table of handlers by function code.
template <typename Handler>
struct FcRow {
    uint16_t fc;
    Handler run;
};

// The rows sorted when the table compiles, so that a lookup is one binary
// search; a function code listed twice does not compile.
template <typename Handler, size_t N>
consteval std::array<FcRow<Handler>, N> fc_table(std::array<FcRow<Handler>, N> rows)
{
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.fc < b.fc; });
    for (size_t i = 1; i < N; ++i)
        if (rows[i - 1].fc == rows[i].fc)
            throw "function code listed twice";
    return rows;
}

// The handler of fc, or null.
template <typename Handler, size_t N>
Handler fc_handler(const std::array<FcRow<Handler>, N>& table, uint16_t fc)
{
    auto row = std::lower_bound(table.begin(), table.end(), fc, [](const auto& r, uint16_t f) { return r.fc < f; });
    return row != table.end() && row->fc == fc ? row->run : nullptr;
}

inline uint16_t w(const uint8_t* m, size_t length, size_t offset)
{
    return offset + 2 <= length ? msp_get_u16(m, offset) : 0;
}

inline std::string fc_text(uint16_t fc)
{
    if (const char* n = msp_fc_name(fc))
        return n;
    char t[8];
    snprintf(t, sizeof t, "0x%04x", fc);
    return t;
}

inline std::string mac_text(const uint8_t* b)
{
    char t[18];
    snprintf(t, sizeof t, "%02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1], b[2], b[3], b[4], b[5]);
    return t;
}

inline std::string address_text(int family, const uint8_t* b)
{
    char t[INET6_ADDRSTRLEN] = "";
    inet_ntop(family, b, t, sizeof t);
    return t;
}

inline uint16_t be16(const uint8_t* b) { return static_cast<uint16_t>(b[0] << 8 | b[1]); }

inline void put16(std::vector<uint8_t>& p, size_t offset, uint16_t v)
{
    if (p.size() < offset + 2)
        p.resize(offset + 2, 0);
    msp_put_u16(p.data(), offset, v);
}

// A CAS change: the timeslot (monitoring) or 0 (a connection's), the ABCD
// bits and the millisecond time stamp.
inline std::vector<uint8_t> cas_parameters(uint16_t first, int abcd, uint32_t stamp_ms)
{
    std::vector<uint8_t> p(8, 0);
    msp_put_u16(p.data(), 0, first);
    msp_put_u16(p.data(), 2, static_cast<uint16_t>(abcd & 0x0F));
    msp_put_u32(p.data(), 4, stamp_ms);
    return p;
}

// A detector's report: its id and the time stamp in 125 us ticks.
inline std::vector<uint8_t> detection_parameters(int id, uint32_t ticks)
{
    std::vector<uint8_t> p(6, 0);
    msp_put_u16(p.data(), 0, static_cast<uint16_t>(id));
    msp_put_u32(p.data(), 2, ticks);
    return p;
}

// A received caller-ID message: status, format (0x04 single, 0x80
// multiple data), length and body.
inline std::vector<uint8_t> caller_id_parameters(const std::string& number, const std::string& name,
                                                 const std::string& date, bool single, uint16_t status)
{
    std::vector<uint8_t> body;
    if (single) {
        body.insert(body.end(), date.begin(), date.end());
        body.insert(body.end(), number.begin(), number.end());
    } else {
        auto field = [&body](uint8_t type, const std::string& v) {
            body.push_back(type);
            body.push_back(static_cast<uint8_t>(v.size()));
            body.insert(body.end(), v.begin(), v.end());
        };
        field(0x01, date);
        field(0x02, number);
        if (!name.empty())
            field(0x07, name);
    }
    std::vector<uint8_t> p(4 + body.size(), 0);
    msp_put_u16(p.data(), 0, status);
    p[2] = single ? 0x04 : 0x80;
    p[3] = static_cast<uint8_t>(body.size());
    std::copy(body.begin(), body.end(), p.begin() + 4);
    return p;
}

}  // namespace msp_sim
