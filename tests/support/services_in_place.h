// The services in the dispatch's place for a channel test: a virtual
// channel manager, the global settings at their defaults, and the files
// under root (a test data folder).
#pragma once

#include <memory>

#include "platform/paths.h"
#include "services/global_settings.h"
#include "services/virtual_channel_manager.h"

struct ServicesInPlace {
    explicit ServicesInPlace(const char* root)
    {
        platform_set_root(root);
        global_settings_reset();
        manager = std::make_unique<VirtualChannelManager>();
        virtualChannelManager = manager.get();
    }
    ~ServicesInPlace()
    {
        virtualChannelManager = nullptr;
        manager.reset();
        global_settings_reset();
        platform_set_root("");
    }

    std::unique_ptr<VirtualChannelManager> manager;
};
