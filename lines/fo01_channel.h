// The FXO line on a port of the FO01 plug-in module (channels 254 and 255):
// the module's driver takes the line on and off hook instead of the
// transmitted CAS, and the port's LEDs show the line: green while the
// account is registered, yellow while the line is not idle.
#pragma once

#include "board/module.h"
#include "lines/fxo_channel.h"

class FO01Channel : public FXOChannel {
public:
    explicit FO01Channel(int timeslot);
    // Switches the port's LEDs off and leaves the module's line on hook.
    ~FO01Channel() override;

    const char* getTypeName() const override { return "FO01"; }
    // -1 off the module ports; otherwise asks the slot's FO01 driver, if
    // there is one, and 0.
    int setOnHook(bool onHook) override;

protected:
    void lineStatusChanged() override;

private:
    // The port number N of the LEDs "portN...", 0 off the module ports.
    int port() const { return timeslot == 254 || timeslot == 255 ? timeslot - 253 : 0; }
    LinePortLeds leds;
};
