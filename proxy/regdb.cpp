/*
 * Saves the registration database to an XML file and loads it back at start-up. regdb_save prunes,
 * writes every record under a timestamp into a temporary file, syncs it and renames it over the
 * file, then syncs the directory. regdb_load clears the database, reads and parses the file
 * (falling back to its leading whole records), may move the wall clock forward to the file's
 * timestamp, stores each record and publishes its contacts. load_failed carries a failed load over
 * to the next save, which keeps the unreadable file aside before replacing it.
 */
#include "proxy/regdb.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <sstream>

#include "board/var_store.h"
#include "core/json_value.h"
#include "core/log.h"
#include "core/stored_file.h"
#include "platform/paths.h"
#include "platform/wall_clock.h"
#include "proxy/reg_info.h"
#include "sip/core/uri.h"

const char* const regdb_path = "/lib/linegw/regDataBase.xml";

namespace {

const char* const regdb_dir = "/lib/linegw";
// Incremented before each use and wrapping from 255 to 1, so the first loaded contact is published
// as ".1.129.0".
int load_counter = 128;
// The file did not load whole: it is kept aside before the first save over
// it. The registration-sync thread's.
bool load_failed = false;

// Loops over short writes and retries on EINTR; an error or a write of zero bytes returns false.
bool write_all(int fd, const std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// The whole file into text; false with errno set (ENOENT: there is none).
bool read_file(const std::string& path, std::string* text)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buf[65536];
    ssize_t n;
    // Reads until end of file; on an error, errno is saved across close so the caller can log it.
    while ((n = read(fd, buf, sizeof buf)) != 0) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            int err = errno;
            close(fd);
            errno = err;
            return false;
        }
        text->append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return true;
}

// The user part of the AOR read as a SIP URI; a record the controller
// stored under some other text keeps loading, with an empty name.
std::string user_of(const std::string& aor)
{
    sipcore::Uri uri = sipcore::Uri::parse(aor);
    return uri ? uri.user() : std::string();
}

void publish_loaded(const RegInfo& info, uint64_t reference)
{
    std::string name = user_of(info.aor);
    for (const auto& c : info.contacts) {
        if (++load_counter > 255)
            load_counter = 1;
        JsonValue v;
        v["name"].setString(name);
        JsonValue& exp = v["exp"];
        exp.kind = JSON_INTEGER;
        // Seconds left counted from reference, which is the file's time when the clock was moved
        // forward to it.
        exp.integer = static_cast<int>(static_cast<int64_t>(c.expires - reference));
        v["cont"].setString(std::string(c.contacturi()));
        poller_publish_var(".1." + std::to_string(load_counter) + ".0", MyVarValue(v.toString(0)));
    }
}

}  // namespace

bool regdb_save()
{
    regDataBase.prune();
    regDataBase.pruneRemovals();
    std::ostringstream text;
    // The timestamp is the time the records' times count from when the file is loaded again.
    text << "<regDataBase>\r\n<timestamp>" << reg_now() << "</timestamp>\r\n";
    regDataBase.writeAll(text);
    text << "</regDataBase>\r\n";

    mkdir(platform_path(regdb_dir).c_str(), 0755);
    std::string path = platform_path(regdb_path);
    std::string tmp = path + ".tmp";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // The data is synced before the rename, so the file that replaces the old one is complete on
    // disk.
    bool ok = fd >= 0 && write_all(fd, text.str()) && fsync(fd) == 0;
    // Saved before close can change errno; a close failure counts only when writing had succeeded.
    int err = errno;
    if (fd >= 0 && close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    // The old file is set aside only once the new one is ready; if that fails, the temporary file
    // is removed and the old file stays as it is.
    if (ok && load_failed) {
        std::string suffix;
        if (!keep_unreadable_file(path, regdb_path, &suffix)) {
            unlink(tmp.c_str());
            LOG(LOGF_WEB, 3, "registration database not saved: %s could not be read at start-up and cannot be kept",
                regdb_path);
            return false;
        }
        // Cleared so that later saves replace the file normally.
        load_failed = false;
        if (!suffix.empty())
            LOG(LOGF_WEB, 3, "%s could not be read whole at start-up: kept as %s%s", regdb_path, regdb_path,
                suffix.c_str());
    }
    if (ok && rename(tmp.c_str(), path.c_str()) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        // The temporary file is removed only if it was created.
        if (fd >= 0)
            unlink(tmp.c_str());
        LOG(LOGF_WEB, 3, "cannot save registration database to %s: %s", regdb_path, strerror(err));
        return false;
    }
    // The rename itself must reach the disk before a reboot.
    int dir = open(platform_path(regdb_dir).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        fsync(dir);
        close(dir);
    }
    LOG(LOGF_WEB, 6, "registration database saved to %s", regdb_path);
    return true;
}

void regdb_load()
{
    regDataBase.clear();
    load_failed = false;
    LOG(LOGF_WEB, 6, "loading regDataBase from %s...", regdb_path);
    mkdir(platform_path(regdb_dir).c_str(), 0755);
    try {
        std::string text;
        // A missing file is no failure. On any other error, text may hold what was read before it,
        // and that part is still parsed.
        if (!read_file(platform_path(regdb_path), &text) && errno != ENOENT) {
            LOG(LOGF_WEB, 3, "cannot read %s: %s", regdb_path, strerror(errno));
            load_failed = true;
        }
        sipproxy::XmlElement root;
        if (!text.empty()) {
            try {
                root = sipproxy::xml_parse(text);
            } catch (const sipproxy::XmlError& e) {
                // A file cut short (a flash that lost its end) still holds
                // whole records before the fault: they load.
                LOG(LOGF_SYSTEM, 3, "exception caught: %s", e.what());
                load_failed = true;
                std::string why;
                root = sipproxy::xml_parse_prefix(text, &why);
            }
        }
        if (!root.is("regDataBase")) {
            // A root that is not regDataBase counts as a failure only when the file had content.
            load_failed = load_failed || !text.empty();
            LOG(LOGF_WEB, 6, "no saved regDataBase found");
            return;
        }
        uint64_t now = reg_now();
        uint64_t reference = now;
        uint64_t file_time = 0;
        for (const auto& child : root.children) {
            if (child.is("timestamp")) {
                // Leading digits only, e.g. "123x" reads as 123. Records before the timestamp
                // element are parsed with file time 0.
                file_time = 0;
                for (char c : child.value) {
                    if (c < '0' || c > '9')
                        break;
                    file_time = file_time * 10 + static_cast<uint64_t>(c - '0');
                    // the records' times count from it in 32 bits; a longer
                    // number (a damaged file) would set the clock to garbage
                    if (file_time > UINT32_MAX)
                        break;
                }
                if (file_time > UINT32_MAX) {
                    LOG(LOGF_WEB, 4, "file timestamp %.20s is no time: ignored", child.value.c_str());
                    file_time = 0;
                } else if (file_time > now) {
                    LOG(LOGF_WEB, 4, "file timestamp is %llu sec in the future",
                        static_cast<unsigned long long>(file_time - now));
                    struct timeval tv = {static_cast<time_t>(file_time), 0};
                    if (platform_set_wall_clock(&tv) != 0)
                        LOG(LOGF_WEB, 6, "error settimg current time: %s", strerror(errno));
                    reference = file_time;
                }
            } else if (child.is("reginfo")) {
                auto info = std::make_unique<RegInfo>();
                info->parse(child, static_cast<uint32_t>(file_time));
                // Records without an AOR or without any contact are dropped.
                if (info->aor.empty() || info->contacts.empty())
                    continue;
                // a record the full database refused is gone: nothing to publish
                if (auto stored = regDataBase.addRegInfo(std::move(info)))
                    publish_loaded(*stored, reference);
            }
        }
    } catch (const std::exception& e) {
        LOG(LOGF_SYSTEM, 3, "exception caught: %s", e.what());
        load_failed = true;
    } catch (...) {
        LOG(LOGF_SYSTEM, 3, "unknown exception caught");
        load_failed = true;
    }
    LOG(LOGF_WEB, 6, "%d object(s) loaded", static_cast<int>(regDataBase.size()));
}
