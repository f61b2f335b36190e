// What the fuzz targets of the management front-ends share: the state a
// request may change, back to how the board's start leaves it.
#pragma once

#include <mutex>

#include "board/var_store.h"
#include "fuzz_board.h"
#include "mgmt/device_settings.h"
#include "mgmt/global_config.h"
#include "mgmt/mgmt_command.h"
#include "mgmt/network_settings.h"
#include "mgmt/poller.h"
#include "mgmt/sip_user_list.h"
#include "ua/user_directory.h"

namespace fuzz {

// The variables, settings, configuration (an empty one in standalone mode),
// SIP users and the network's children as at a start; the events posted and
// the board writes made so far are dropped.
inline void reset_management(bool standalone)
{
    poller_reset_state();
    {
        MutexLock g(varStore.mutex);
        varStore.reset();
    }
    device_settings_reset();
    global_config_reset();
    sip_user_list_reset();
    if (standalone) {
        std::lock_guard<std::recursive_mutex> g(globalConfigMutex);
        globalConfig.kind = JSON_HASH;
    }
    standaloneMode.store(standalone);
    tlsApplied.store(true);
    network_settings_reset();
    ua_user_directory_reset();
    drain_events();
    RecordingBoard::get().take();
    reap_children();
}

}  // namespace fuzz
