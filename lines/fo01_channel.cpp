#include "lines/fo01_channel.h"

#include "board/module.h"
#include "lines/fo01.h"
#include "lines/line_channels.h"

namespace {

FO01* fo01_driver(int timeslot)
{
    if (timeslot != 254 && timeslot != 255)
        return nullptr;
    return dynamic_cast<FO01*>(moduleTable[timeslot - 254].load());
}

}  // namespace

FO01Channel::FO01Channel(int timeslot_) : FXOChannel(timeslot_)
{
    FO01Channel::setOnHook(true);
    lineStatusChanged();
}

FO01Channel::~FO01Channel()
{
    if (int n = port()) {
        for (const char* suffix : {"", "g", "y"})
            port_led_write(n, suffix, "0");
    }
    // Nothing else would ever put the module's line back on hook.
    if (FO01* driver = fo01_driver(timeslot))
        driver->setOnHook(true);
}

int FO01Channel::setOnHook(bool onHook)
{
    if (timeslot != 254 && timeslot != 255)
        return -1;
    if (FO01* driver = fo01_driver(timeslot))
        driver->setOnHook(onHook);
    return 0;
}

void FO01Channel::lineStatusChanged()
{
    int n = port();
    if (!n)
        return;
    int g = reged.get() ? 1 : 0;
    int y = state == IDLE ? 0 : 1;
    if (g != green)
        port_led_write(n, "g", g ? "1" : "0");
    if (y != yellow)
        port_led_write(n, "y", y ? "1" : "0");
    green = g;
    yellow = y;
}

AbstractChannel* new_FO01Channel(int ts) { return new FO01Channel(ts); }
