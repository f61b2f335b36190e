// The trunk channels' constructors.
#include "trunks/cas/adase_channel.h"
#include "trunks/cas/ds_channel.h"
#include "trunks/cas/em_channel.h"
#include "trunks/cas/ind_channel.h"
#include "trunks/cas/mb_channel.h"
#include "trunks/cas/mfcr2_channel.h"
#include "trunks/cas/pps_channel.h"
#include "trunks/cas/r15_channel.h"
#include "trunks/cas/r2dtmf_channel.h"
#include "trunks/cas/sl_channel.h"
#include "trunks/isdn/pri_channel.h"
#include "trunks/isdn/tuntap_channel.h"
#include "trunks/ss7/ss7_channel.h"
#include "trunks/ss7/ss7lnk_channel.h"
#include "trunks/trunk_channels.h"

// Each factory below allocates a new channel of its family for timeslot ts and returns it as an
// AbstractChannel pointer. Nothing here keeps that pointer, so the caller owns the object. The
// common signature lets a factory be picked by trunk type without the caller naming the concrete
// class.
AbstractChannel* new_INDChannel(int ts) { return new INDChannel(ts); }
AbstractChannel* new_R15Channel(int ts) { return new R15Channel(ts); }
AbstractChannel* new_MFCR2Channel(int ts) { return new MFCR2Channel(ts); }
AbstractChannel* new_R2DtmfChannel(int ts) { return new R2DtmfChannel(ts); }
AbstractChannel* new_PPSChannel(int ts) { return new PPSChannel(ts); }
AbstractChannel* new_ADASEChannel(int ts) { return new ADASEChannel(ts); }
AbstractChannel* new_MBChannel(int ts) { return new MBChannel(ts); }
AbstractChannel* new_EMChannel(int ts) { return new EMChannel(ts); }
AbstractChannel* new_SLChannel(int ts) { return new SLChannel(ts); }
AbstractChannel* new_DSChannel(int ts) { return new DSChannel(ts); }
// SS7lnk and SS7 are two families for one protocol: SS7lnk channels carry a signalling point's
// links, and SS7 channels are its circuits.
AbstractChannel* new_SS7lnk(int ts) { return new SS7lnk(ts); }
AbstractChannel* new_SS7(int ts) { return new SS7(ts); }
AbstractChannel* new_TUNTAP(int ts) { return new TUNTAP(ts); }
AbstractChannel* new_PRI(int ts) { return new PRI(ts); }
