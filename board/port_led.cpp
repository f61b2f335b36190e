/*
 * Drives one LED through its sysfs files, writing only when the steady state or the blinking flag
 * changes. While the timer trigger blinks the LED, setOn only records the state, and stopping the
 * blink writes that state back.
 */
#include "board/port_led.h"

#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "platform/paths.h"

PortLed::PortLed(int number, const char* colour)
    : directory("/sys/class/leds/port" + std::to_string(number) + colour + "/")
{
}

PortLed::~PortLed()
{
    // The state is cleared first, so stopping the blink then writes brightness 0.
    setOn(false);
    setBlink(false);
}

void PortLed::setOn(bool value)
{
    if (value == on)
        return;
    on = value;
    if (!blinking)
        write("brightness", on ? "1" : "0");
}

void PortLed::setBlink(bool value)
{
    if (value == blinking)
        return;
    blinking = value;
    if (blinking) {
        write("trigger", "timer");
        write("delay_on", "100");
        write("delay_off", "100");
    } else {
        write("trigger", "none");
        write("brightness", on ? "1" : "0");
    }
}

void PortLed::write(const char* attribute, const char* text) const
{
    std::string path = platform_path(directory + attribute);
    int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0)
        return;
    ssize_t ignored = ::write(fd, text, strlen(text));
    (void)ignored;
    close(fd);
}
