// The FXS line's services: flash actions and commands, and the subscriber's
// service record.
#include "core/log.h"
#include "lines/fxs_channel.h"

void FXSChannel::onFlash() {}

void FXSChannel::onServiceRecord(channel_event_t*) {}

void FXSChannel::onRequestFailed(channel_event_t*) {}

void FXSChannel::onNotifyReceived(channel_event_t*) {}
