// One coloured LED of a module port ("/sys/class/leds/port<N><colour>/"):
// steady on or off, or blinking through the kernel's timer trigger. A board
// without the LED ignores the writes.
#pragma once

#include <string>

class PortLed {
public:
    // number: the port, 1 or 2; colour: "g" or "y".
    PortLed(int number, const char* colour);
    // Off, and no longer blinking.
    ~PortLed();
    PortLed(const PortLed&) = delete;
    PortLed& operator=(const PortLed&) = delete;

    // The steady state; a blinking LED shows it once the blinking stops.
    void setOn(bool on);
    void setBlink(bool blink);

    bool isOn() const { return on; }
    bool isBlinking() const { return blinking; }

private:
    void write(const char* attribute, const char* text) const;

    const std::string directory;
    bool on = false;
    bool blinking = false;
};
