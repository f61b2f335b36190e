// The FXS line on a port of the FS01 plug-in module (channels 254 and 255):
// the module's line chip rings the phone with its own cadence instead of
// the transmitted CAS, a bell relay on the board closes after the line has
// rung "gb" seconds, and the port's LEDs show the line: green while the
// account is registered, yellow while the line is not idle.
#pragma once

#include "board/module.h"
#include "lines/fxs_channel.h"

class FS01;

class FS01Channel : public FXSChannel {
public:
    explicit FS01Channel(int timeslot);
    // Switches the port's LEDs off; a line deleted while it rings stops
    // ringing and opens the bell relay it closed.
    ~FS01Channel() override;

    const char* getTypeName() const override { return "FS01"; }
    void getSettings(JsonValue& out) const override;
    void setSettings(const JsonValue& settings) override;
    // -1 off the module ports; otherwise asks the slot's FS01 driver, if
    // there is one, to ring while on or while the line is Ringing (the chip
    // keeps its own cadence), and 0.
    int setRinging(bool on) override;

protected:
    void lineStatusChanged() override;

private:
    // The port number N of the LEDs "portN...", 0 off the module ports.
    int port() const { return timeslot == 254 || timeslot == 255 ? timeslot - 253 : 0; }
    FS01* driver() const;
    void onBellTimer();
    void openRelay();

    NamedTimer bell{"gb"};
    int gb = 0;              // seconds of ringing before the relay closes, 0 never
    bool relayOn = false;
    bool ringAsked = false;  // what the driver was last asked
    LinePortLeds leds;
};
