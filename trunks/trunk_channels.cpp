// The trunk channels' constructors.
#include "trunks/adase_channel.h"
#include "trunks/ds_channel.h"
#include "trunks/em_channel.h"
#include "trunks/ind_channel.h"
#include "trunks/mb_channel.h"
#include "trunks/mfcr2_channel.h"
#include "trunks/pps_channel.h"
#include "trunks/r15_channel.h"
#include "trunks/r2dtmf_channel.h"
#include "trunks/sl_channel.h"
#include "trunks/trunk_channels.h"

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
