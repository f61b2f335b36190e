/*
 * Serves files below the platform's /www for a URL path. A path holding ".." is refused; on plain
 * HTTP an MD5 ETag allows a 304 answer; a ".gz" twin is sent when the client accepts gzip;
 * otherwise a regular file is sent, a directory listed or an error page sent. Most responses are
 * only stored in info by prepare with status 200 for the caller to queue; the 304 and the error
 * pages are queued here.
 */
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/paths.h"
#include "web/digest.h"
#include "web/url_path.h"
#include "web/web_server.h"

namespace {

// A case-insensitive substring search.
bool header_holds(MHD_Connection* connection, const char* header, const std::string& text)
{
    const char* value = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, header);
    // A substring match, so an ETag inside a list of tags matches too; an empty text never
    // matches.
    return value && !text.empty() && strcasestr(value, text.c_str()) != nullptr;
}

// The file's digest, on plain HTTP only; "" for none.
std::string file_etag(MHD_Connection* connection, const std::string& file)
{
    // libmicrohttpd gives protocol information only for a TLS connection, so HTTPS answers carry
    // no ETag.
    if (MHD_get_connection_info(connection, MHD_CONNECTION_INFO_PROTOCOL))
        return "";
    int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return "";
    std::string etag;
    struct stat st;
    // Directories and pipes get no ETag; O_NONBLOCK keeps the open of a pipe from waiting.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !md5_hex_fd(fd, etag))
        etag.clear();
    close(fd);
    return etag;
}

// A response from the descriptor, which it then owns; null when it cannot
// be made (the descriptor is closed then).
MHD_Response* file_response(int fd, uint64_t size, const std::string& url, const std::string& etag)
{
    // On success libmicrohttpd owns the descriptor and closes it with the response.
    MHD_Response* r = MHD_create_response_from_fd(size, fd);
    if (!r) {
        close(fd);
        return nullptr;
    }
    // The type follows the URL, so a ".gz" twin keeps the type of the file it stands for.
    set_content_type(r, url);
    MHD_add_response_header(r, "Cache-Control", "no-cache");
    if (!etag.empty())
        MHD_add_response_header(r, "ETag", etag.c_str());
    return r;
}

// A null response gives MHD_NO; otherwise it waits in info for the caller to queue.
MHD_Result prepare(ConnectionInfo& info, MHD_Response* response)
{
    if (!response)
        return MHD_NO;
    info.response = response;
    info.responseStatus = 200;
    return MHD_YES;
}

MHD_Result list_directory(MHD_Connection* connection, ConnectionInfo& info, const std::string& file)
{
    DIR* dir = opendir(file.c_str());
    if (!dir)
        return send_error_page(connection, 404);
    // Names come from whoever wrote the files: escaped, like the URL.
    const std::string& url = info.path;
    std::string page = "<html><head><title>" + html_escape(url) + "</title></head><body>\n<ul>\n";
    while (dirent* e = readdir(dir)) {
        std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        // Example: URL "/docs" and name "a b" give a link escaped from "/docs/a b" and the text "a
        // b".
        page += "\t<li><a href=\"" + url_escape_path(url + "/" + name) + "\">" + html_escape(name) + "</a></li>\n";
    }
    closedir(dir);
    page += "</ul></body></html>\n";
    // Copied, since the page is a local string.
    MHD_Response* r = MHD_create_response_from_buffer(page.size(), page.data(), MHD_RESPMEM_MUST_COPY);
    if (!r)
        return MHD_NO;
    MHD_add_response_header(r, "Content-Type", "text/html");
    return prepare(info, r);
}

}  // namespace

MHD_Result serve_static_file(MHD_Connection* connection, ConnectionInfo& info)
{
    const std::string& url = info.path;
    // Any "..", even inside a name such as "a..b", is answered with 404.
    if (url.find("..") != std::string::npos)
        return send_error_page(connection, 404);
    std::string file = platform_path("/www") + url;

    // The ETag comes from the plain file, even when the gzip twin is sent.
    std::string etag = file_etag(connection, file);
    // A 304 is queued here directly, with an empty body and the ETag.
    if (!etag.empty() && header_holds(connection, "If-None-Match", etag)) {
        MHD_Response* r = MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
        if (!r)
            return MHD_NO;
        MHD_add_response_header(r, "ETag", etag.c_str());
        MHD_Result result = MHD_queue_response(connection, MHD_HTTP_NOT_MODIFIED, r);
        MHD_destroy_response(r);
        return result;
    }

    if (header_holds(connection, "Accept-Encoding", "gzip")) {
        int fd = open((file + ".gz").c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        struct stat st;
        // A missing or non-regular ".gz" falls through to the plain file.
        if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
            MHD_Response* r = file_response(fd, uint64_t(st.st_size), url, etag);
            if (r)
                MHD_add_response_header(r, "Content-Encoding", "gzip");
            // When the response cannot be made, file_response has closed the descriptor and
            // prepare returns MHD_NO.
            return prepare(info, r);
        }
        if (fd >= 0)
            close(fd);
    }

    // Non-blocking: a pipe under /www must not hold the thread.
    int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return send_error_page(connection, errno == ENOENT ? 404 : 403);
    struct stat st;
    if (fstat(fd, &st) != 0) {
        close(fd);
        return send_error_page(connection, 500);
    }
    if (S_ISREG(st.st_mode))
        return prepare(info, file_response(fd, uint64_t(st.st_size), url, etag));
    close(fd);
    // The descriptor is closed first; the directory is opened again by name.
    if (S_ISDIR(st.st_mode))
        return list_directory(connection, info, file);
    return send_error_page(connection, 403);
}
