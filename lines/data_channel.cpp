/*
 * Bridges a serial port's channel settings to its module driver. setSettings stores the keys, then
 * writes the line registers, the bridge endpoint and the idle limit to the driver. getSettings
 * writes back only non-default values, using the same defaults that setSettings reads with. The
 * destructor hands the driver an empty configuration with the server flag off.
 */
#include "lines/data_channel.h"

#include <climits>

#include "board/module.h"
#include "lines/line_channels.h"
#include "modules/r232.h"

DataChannel::DataChannel(int timeslot_, const std::string& type_) : ComcertoChannel(timeslot_), type(type_) {}

DataChannel::~DataChannel()
{
    if (R232* r = driver())
        r->configure(false, "", 0, 0, 0);
}

R232* DataChannel::driver() const { return module_port_driver<R232>(timeslot); }

void DataChannel::setSettings(const JsonValue& settings)
{
    // Taken before the base class applies the new flags, so the XOR below sees which line bits
    // changed.
    uint32_t oldFlags = channelFlags;
    ComcertoChannel::setSettings(settings);
    server = string_key(settings, "server");
    port = int_key(settings, "port", R232::DEFAULT_PORT);
    timeout = int_key(settings, "timeout", 0);
    keepalive = int_key(settings, "keepalive", 0);
    txTimeout = int_key(settings, "tx-timeout", 0);

    R232* r = driver();
    if (!r)
        return;
    // A new channel writes its line settings once: the driver may still hold
    // those of the port's previous channel.
    if (!lineApplied || ((channelFlags ^ oldFlags) & LINE_BITS)) {
        // The fields are bit 17, bits 18-20, bits 21-24 shifted by 6 modulo 16, and bit 25. A
        // field of 10 becomes (10+6)&0xF = 0, and 2 becomes 8.
        r->setLine(channelFlags >> 17 & 1, channelFlags >> 18 & 7, ((channelFlags >> 21 & 0xF) + 6) & 0xF,
                   channelFlags >> 25 & 1);
        lineApplied = true;
    }
    r->configure(channelFlags & FLAG_SERVER, server, port, keepalive, txTimeout);
    // A negative time-out means none; a huge one is as long as a pass count holds.
    int seconds = timeout < 0 ? 0 : timeout > INT_MAX / PASSES_PER_SECOND ? INT_MAX / PASSES_PER_SECOND : timeout;
    r->setInactivityPeriod(seconds * PASSES_PER_SECOND);
}

void DataChannel::getSettings(JsonValue& out) const
{
    ComcertoChannel::getSettings(out);
    if (!server.empty())
        out["server"] = json_string(server);
    if (port != R232::DEFAULT_PORT)
        out["port"] = json_int(port);
    if (timeout != 0)
        out["timeout"] = json_int(timeout);
    if (keepalive != 0)
        out["keepalive"] = json_int(keepalive);
    if (txTimeout != 0)
        out["tx-timeout"] = json_int(txTimeout);
}

void DataChannel::getStatus(JsonValue& out) const
{
    if (R232* r = driver())
        r->getStatus(out);
}

AbstractChannel* new_DataChannel(int ts, const std::string& type) { return new DataChannel(ts, type); }
