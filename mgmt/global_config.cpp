#include "mgmt/global_config.h"

#include <unistd.h>

#include "core/log.h"
#include "core/stored_file.h"
#include "mgmt/config_file.h"
#include "mgmt/sip_user_list.h"
#include "platform/paths.h"

JsonValue globalConfig;
std::recursive_mutex globalConfigMutex;

namespace {

// The file on disk could not be read: what globalConfig holds is not what
// it holds. globalConfigMutex guards it.
bool configUnread = false;

}  // namespace

void global_config_mark_unread()
{
    std::lock_guard<std::recursive_mutex> lock(globalConfigMutex);
    configUnread = true;
}

void global_config_store(const std::string& key, const std::string& text)
{
    std::lock_guard<std::recursive_mutex> lock(globalConfigMutex);
    globalConfig[key].setString(text);
}

int global_config_save(std::string* kept)
{
    if (kept)
        kept->clear();
    // Held for the write too: the file holds one state, and two saves never
    // share the .tmp file.
    std::lock_guard<std::recursive_mutex> lock(globalConfigMutex);
    // Anything but an object would not read back as a configuration (an
    // empty value is written "undef"): the file on disk is worth more.
    if (globalConfig.kind != JSON_HASH) {
        LOG(LOGF_SYSTEM, 3, "%s not saved: no configuration loaded", CONFIG_FILE);
        return -1;
    }
    // Saved over unseen, a file that could not be read (a byte short, a
    // flash error) would lose every setting the web pages never showed.
    std::string path = platform_path(CONFIG_FILE);
    auto keep_unread = [&]() {
        if (!configUnread)
            return true;
        std::string suffix;
        if (!keep_unreadable_file(path, CONFIG_FILE, &suffix)) {
            LOG(LOGF_SYSTEM, 3, "%s not saved: it could not be read at start-up and cannot be kept", CONFIG_FILE);
            return false;
        }
        configUnread = false;
        if (suffix.empty())
            return true;   // gone meanwhile: nothing to keep
        LOG(LOGF_SYSTEM, 3, "%s could not be read at start-up: kept as %s%s", CONFIG_FILE, CONFIG_FILE,
            suffix.c_str());
        if (kept)
            *kept = CONFIG_FILE + suffix;
        return true;
    };
    if (write_file_atomically(path, global_config_text(4), 0644, 3, keep_unread) < 0)
        return -1;
    sync();
    return 0;
}

void global_config_reset()
{
    std::lock_guard<std::recursive_mutex> lock(globalConfigMutex);
    globalConfig = JsonValue();
    configUnread = false;
    sip_user_list_reset();
}
