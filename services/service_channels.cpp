/*
 * Makes a DEFLECTOR on timeslot ts, returned as its abstract base.
 */
#include "services/service_channels.h"

#include "services/deflector.h"

AbstractChannel* new_DEFLECTOR(int ts) { return new DEFLECTOR(ts); }
