#include "core/resolver_channel.h"

#include <string>

#include "platform/paths.h"

// With no root set, c-ares reads the system configuration; otherwise its resolv.conf path is
// redirected under the root.
int resolver_channel_init(ares_channel* channel)
{
    if (platform_root().empty())
        return ares_init(channel);
    std::string conf = platform_path("/etc/resolv.conf");
    ares_options opts{};
    opts.resolvconf_path = conf.data();
    return ares_init_options(channel, &opts, ARES_OPT_RESOLVCONF);
}
