/*
 * Forwards RecordingSipChannel::plant to the shared helper that opens test connections.
 */
#include "sip_channel_fixture.h"

#include "support/test_channel.h"

int RecordingSipChannel::plant(int type) { return test_open_connection(*this, type); }
