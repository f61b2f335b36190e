/*
 * Runs an FXS line on an FS01 module port. Ringing goes to the slot's FS01 driver with the line's
 * on and off cadence, and lineStatusChanged keeps the LEDs current and drives the board's bell
 * relay. While the line is Ringing and "gb" is positive, the named timer closes the relay after gb
 * seconds; leaving Ringing cancels the timer and opens the relay.
 */
#include "lines/fs01_channel.h"

#include <algorithm>
#include <climits>

#include "board/fpga.h"
#include "board/module.h"
#include "lines/line_channels.h"
#include "modules/fs01.h"

FS01Channel::FS01Channel(int timeslot_) : FXSChannel(timeslot_) { lineStatusChanged(); }

FS01Channel::~FS01Channel()
{
    bell.cancel();
    if (int n = port())
        LinePortLeds::off(n);
    // Nothing else would ever stop the chip or open the relay.
    if (ringAsked) {
        if (FS01* fs01 = driver())
            fs01->setRing(false, ringOnMs, ringOffMs);
    }
    openRelay();
}

FS01* FS01Channel::driver() const { return module_port_driver<FS01>(timeslot); }

void FS01Channel::setSettings(const JsonValue& settings)
{
    FXSChannel::setSettings(settings);
    gb = int_key(settings, "gb", 0);
}

void FS01Channel::getSettings(JsonValue& out) const
{
    FXSChannel::getSettings(out);
    if (gb > 0)
        out["gb"] = json_int(gb);
}

int FS01Channel::setRinging(bool on)
{
    if (!port())
        return -1;
    if (FS01* fs01 = driver()) {
        // The request stays on while the state is RINGING even when told off, so the chip keeps
        // ringing until the line leaves Ringing.
        ringAsked = on || state == RINGING;
        fs01->setRing(ringAsked, ringOnMs, ringOffMs);
    }
    return 0;
}

void FS01Channel::lineStatusChanged()
{
    int n = port();
    if (!n)
        return;
    leds.show(n, reged.get(), state != IDLE);

    if (state != RINGING) {
        bell.cancel();
        openRelay();
    } else if (gb > 0 && !bell.pending() && !relayOn) {
        // The value is clamped so that the product in milliseconds cannot overflow int; gb 30 arms
        // 30000 ms.
        int ms = std::min(gb, INT_MAX / 1000) * 1000;
        named_timer_arm<FS01Channel, &FS01Channel::bell, &FS01Channel::onBellTimer>(this, ms);
    }
}

void FS01Channel::onBellTimer()
{
    fpga_write_reg(FPGA_RELAY, 1);
    relayOn = true;
}

void FS01Channel::openRelay()
{
    if (!relayOn)
        return;
    fpga_write_reg(FPGA_RELAY, 0);
    relayOn = false;
}

AbstractChannel* new_FS01Channel(int ts) { return new FS01Channel(ts); }
