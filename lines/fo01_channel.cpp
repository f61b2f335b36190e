/*
 * Runs an FXO line on an FO01 module port by asking the slot's FO01 driver to take the line on or
 * off hook, instead of sending CAS. It also keeps the port's LEDs in step with registration and
 * the line state.
 */
#include "lines/fo01_channel.h"

#include "board/module.h"
#include "lines/line_channels.h"
#include "modules/fo01.h"

FO01Channel::FO01Channel(int timeslot_) : FXOChannel(timeslot_)
{
    FO01Channel::setOnHook(true);
    lineStatusChanged();
}

FO01Channel::~FO01Channel()
{
    if (int n = port())
        LinePortLeds::off(n);
    // Nothing else would ever put the module's line back on hook.
    if (FO01* driver = module_port_driver<FO01>(timeslot))
        driver->setOnHook(true);
}

int FO01Channel::setOnHook(bool onHook)
{
    // Only slots 254 and 255 have a module driver.
    if (timeslot != 254 && timeslot != 255)
        return -1;
    if (FO01* driver = module_port_driver<FO01>(timeslot))
        driver->setOnHook(onHook);
    return 0;
}

void FO01Channel::lineStatusChanged()
{
    int n = port();
    if (!n)
        return;
    leds.show(n, reged.get(), state != IDLE);
}

AbstractChannel* new_FO01Channel(int ts) { return new FO01Channel(ts); }
