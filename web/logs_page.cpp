/*
 * Streams a gzip-compressed tar of the persistent log directory. tar writes into a pipe, and
 * microhttpd pulls from it through read_archive until end of file. At that point tar is reaped,
 * and its exit status decides whether the stream ends cleanly or with an error. free_archive
 * closes and reaps whatever is left when the response ends early, and log_archive_name builds the
 * attachment's file name.
 */
#include "web/logs_page.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "core/log.h"
#include "core/netif.h"
#include "platform/command.h"
#include "platform/paths.h"
#include "web/page_script.h"
#include "web/web_server.h"

namespace {

// tar, writing the archive into the pipe while the response reads it.
struct LogArchive {
    int output = -1;
    int pid = -1;
};

ssize_t read_archive(void* cls, uint64_t, char* buffer, size_t max)
{
    auto* a = static_cast<LogArchive*>(cls);
    for (;;) {
        ssize_t n = ::read(a->output, buffer, max);
        if (n > 0)
            return n;
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            LOG(LOGF_WEB, 3, "reading the log archive: %s", strerror(errno));
            return MHD_CONTENT_READER_END_WITH_ERROR;
        }
        // The end of the archive: a download cut short must not look whole.
        close(a->output);
        a->output = -1;
        int status = wait_child(a->pid);
        a->pid = -1;
        if (status != 0) {
            LOG(LOGF_WEB, 3, "tar of the logs failed (result=%d)", status);
            return MHD_CONTENT_READER_END_WITH_ERROR;
        }
        return MHD_CONTENT_READER_END_OF_STREAM;
    }
}

void free_archive(void* cls)
{
    auto* a = static_cast<LogArchive*>(cls);
    // Closing the pipe before waiting makes a tar still writing fail on the closed pipe and exit,
    // so the wait cannot hang on an abandoned download.
    if (a->output >= 0)
        close(a->output);
    if (a->pid > 0)
        wait_child(a->pid);
    delete a;
}

}  // namespace

std::string log_archive_name()
{
    char host[256] = {};
    // One byte short of the buffer, so the zeroed last byte terminates a truncated name.
    if (gethostname(host, sizeof host - 1) != 0)
        snprintf(host, sizeof host, "localhost");
    std::string name = std::string("logs-") + host;
    in_addr a{};
    char text[INET_ADDRSTRLEN];
    // Without an IPv4 address on eth0 the name is, for example, logs-gw.tar.gz; with one,
    // logs-gw-10.0.0.3.tar.gz.
    if (get_if_addr("eth0", &a) == 0 && inet_ntop(AF_INET, &a, text, sizeof text))
        name += std::string("-") + text;
    return name + ".tar.gz";
}

MHD_Result handle_logs_request(MHD_Connection* connection, ConnectionInfo& info)
{
    PageUser user;
    if (!page_session(connection, info, user))
        return send_access_denied_page(connection);
    auto* archive = new LogArchive;
    archive->pid = spawn_reading("tar", {"tar", "cz", "-C" + platform_path("/var/permlog"), "-f-", "."}, {},
                                 ChildErrors::Discarded, &archive->output);
    if (archive->pid < 0) {
        delete archive;
        return send_error_page(connection, 500);
    }
    MHD_Response* response = streamed_response(read_archive, archive, free_archive);
    if (!response) {
        // No response was made, so microhttpd will never call free_archive; it is called here to
        // close the pipe and reap tar.
        free_archive(archive);
        return MHD_NO;
    }
    MHD_add_response_header(response, "Content-Type", "application/x-gzip");
    MHD_add_response_header(response, "Content-Disposition",
                            ("attachment; filename=\"" + log_archive_name() + "\"").c_str());
    MHD_Result result = MHD_queue_response(connection, MHD_HTTP_OK, response);
    MHD_destroy_response(response);
    return result;
}
