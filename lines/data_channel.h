// The channel of a serial module's port (types "R232", "R422", "R485"): holds
// the bridge's settings and hands them to the serial driver of its slot, whose
// state is the port's status. On a channel other than a module port it only
// keeps its settings.
#pragma once

#include <cstdint>
#include <string>

#include "channel/comcerto_channel.h"

class R232;

class DataChannel : public ComcertoChannel {
public:
    // "flags" bits of the bridge beside the media ones.
    static constexpr uint32_t FLAG_SERVER = 1u << 16;
    static constexpr uint32_t LINE_BITS = 0x1FFu << 17;   // 17-25: line mode, speed, register 14
    // Passes of the poller in a second, for "timeout".
    static constexpr int PASSES_PER_SECOND = 850;

    DataChannel(int timeslot, const std::string& type);
    // Stops the bridge: closes its sockets and leaves it in "Initial".
    ~DataChannel() override;

    const char* getTypeName() const override { return type.c_str(); }
    void getSettings(JsonValue& out) const override;
    void getStatus(JsonValue& out) const override;
    void setSettings(const JsonValue& settings) override;
    // The port's own state is the bridge's, in its status.
    virtual const char* getStateName() const { return "OK"; }

    std::string type;
    std::string server;
    int port = 12912;
    int timeout = 0;     // seconds
    int keepalive = 0;   // seconds
    int txTimeout = 0;   // passes

private:
    // The serial driver of the port's slot; null on other channels.
    R232* driver() const;

    bool lineApplied = false;   // this channel has written the line registers once
};
