/*
 * Serves the package install page as a stream whose body is produced step by step as microhttpd
 * asks for it. handle_ipk_install checks the session, takes the uploaded package and signature
 * files from the connection, and hands them to an IpkProcessor, which the response owns and frees.
 * Each read runs stages until one leaves text. The stages are the access check, a loaded notice,
 * gpg verification when a key ring and gpg are present, and the opkg install, each reported to the
 * page as a script call. The processor deletes the uploaded files when freed.
 */
#include "web/ipk_install.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "core/log.h"
#include "platform/command.h"
#include "platform/paths.h"
#include "web/api.h"
#include "web/web_server.h"

namespace {

// A stage past the last real one (0 to 3); read stops running stages once it is reached.
constexpr int FINISHED = 4;
constexpr const char* TRUSTED_RING = "/etc/opkg/trusted.gpg";
constexpr const char* GPG = "/usr/bin/gpg";
constexpr const char* PAGE_END = "</body></html>\r\n";

bool regular_file(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Runs a command and collects all it writes (errors included); false when
// it could not be started. status: its exit code, -1 when it died.
bool run_collecting(const std::string& program, const std::vector<std::string>& argv,
                    const std::vector<std::string>& env, std::string& output, int& status)
{
    int fd = -1;
    int pid = spawn_reading(program, argv, env, ChildErrors::Joined, &fd);
    if (pid < 0)
        return false;
    char buffer[2048];
    for (;;) {
        // Drains the pipe to end of file before reaping, so wait_child runs only once the child
        // has closed its output. EINTR is retried; any other error stops reading.
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        output.append(buffer, size_t(n));
    }
    close(fd);
    status = wait_child(pid);
    return true;
}

// The uploaded file of a part, taken over from the request; "" when the
// request made none.
std::string take_upload(ConnectionInfo& info, const std::string& key)
{
    auto it = info.uploads.find(key);
    if (it == info.uploads.end())
        return "";
    // Erasing the entry hands the file to the caller, which must delete it; its descriptor, if
    // still open, is closed first.
    std::string path = it->second.first;
    if (it->second.second >= 0)
        close(it->second.second);
    info.uploads.erase(it);
    return path;
}

}  // namespace

std::string ipk_refusal_page()
{
    return "<html><body>" + script_call("ipkInstallFinished(1, 'not logged in', '')") + PAGE_END;
}

IpkProcessor::IpkProcessor(bool allowed_, PageUser user_, std::string ipk_, std::string sig_)
    : UpdateProcessor(-1, -1, ""), allowed(allowed_), user(std::move(user_)), ipk(std::move(ipk_)),
      sig(std::move(sig_))
{
}

IpkProcessor::~IpkProcessor()
{
    // Only the files this request's upload made.
    if (!sig.empty())
        unlink(sig.c_str());
    if (!ipk.empty())
        unlink(ipk.c_str());
}

ssize_t IpkProcessor::read(uint64_t, char* buffer, size_t max)
{
    // Stages run inside the response's read call, so gpg and opkg run while microhttpd waits for
    // body data. Stage 1 always leaves text, so the browser sees the upload acknowledged before
    // verification starts.
    while (pending.empty() && stage != FINISHED)
        runStage();
    // -1 is microhttpd's end-of-stream value.
    if (pending.empty() || max == 0)
        return -1;
    return ssize_t(takePending(buffer, max));
}

void IpkProcessor::finish(const std::string& call)
{
    // Closes the page opened by stage 1 or by the access-denied branch's opening tag.
    pending += script_call(call) + PAGE_END;
    stage = FINISHED;
}

void IpkProcessor::runStage()
{
    switch (stage) {
    case 0:
        if (!allowed) {
            // The refusal page is complete on its own, so finish is not used.
            pending = ipk_refusal_page();
            stage = FINISHED;
        } else if ((user.permissions & PERM_CHANGE) == 0) {
            // Packages are installed as root: that changes the gateway.
            LOG(LOGF_WEB, 4, "package install refused to %s from %s: no right to change the gateway",
                user.name.c_str(), user.address.c_str());
            pending = "<html><body>";
            finish("ipkInstallFinished(1, 'access denied', '')");
        } else {
            stage = 1;
        }
        break;
    case 1:
        pending = "<html><body>" + script_call("ipkFileLoaded()");
        stage = 2;
        break;
    case 2: {
        // Without a trusted key ring nothing can be verified: installed as it is.
        if (!regular_file(platform_path(TRUSTED_RING)) || !regular_file(platform_path(GPG))) {
            stage = 3;
            break;
        }
        std::string output;
        if (verify(output)) {
            pending = script_call("ipkVerified()");
            stage = 3;
        } else {
            // gpg's own output is shown to the user, escaped for a quoted script argument.
            finish("ipkInstallFinished(1, 'signature verify error', '" + js_escape_output(output) + "')");
        }
        break;
    }
    case 3: {
        std::string output;
        bool installed = install(output);
        std::string text = js_escape_output(output);
        finish(installed ? "ipkInstallFinished(0, '', '" + text + "')"
                         : "ipkInstallFinished(1, 'Ошибка установки пакета', '" + text + "')");
        break;
    }
    default:
        stage = FINISHED;
        break;
    }
}

bool IpkProcessor::verify(std::string& output)
{
    if (sig.empty() || ipk.empty()) {
        output = sig.empty() ? "no signature file" : "no package file";
        return false;
    }
    // Against the trusted ring alone, with a home of its own: no other key
    // ring, and nothing of the daemon user's own gpg home, takes part.
    std::string home = platform_path("/tmp/gpghomeXXXXXX");
    // mkdtemp replaces the XXXXXX suffix in place, so home then names the created directory.
    if (!mkdtemp(home.data())) {
        LOG(LOGF_WEB, 3, "cannot create a home for gpg: %s", strerror(errno));
        output = "cannot execute gpg";
        return false;
    }
    int status = -1;
    bool ran = run_collecting(GPG,
                              {"gpg", "--homedir", home, "--batch", "--no-default-keyring", "--keyring",
                               platform_path(TRUSTED_RING), "--trust-model", "always", "--lock-never", "--verify",
                               sig, ipk},
                              {}, output, status);
    std::error_code ec;
    // Removed before ran is checked, so the temporary home goes on every path once created; the
    // error_code form does not throw.
    std::filesystem::remove_all(home, ec);
    if (!ran) {
        output = "cannot execute gpg";
        return false;
    }
    // gpg --verify exits 0 only for a good signature by a key in the ring.
    return status == 0;
}

bool IpkProcessor::install(std::string& output)
{
    if (ipk.empty()) {
        output = "no package file";
        return false;
    }
    LOG(LOGF_WEB, 6, "executing 'opkg install' by %s from %s", user.name.c_str(), user.address.c_str());
    int status = -1;
    if (!run_collecting("opkg", {"opkg", "install", ipk}, {"WEB_UPGRADE=1"}, output, status)) {
        output = "cannot execute opkg";
        return false;
    }
    return status == 0;
}

MHD_Result handle_ipk_install(MHD_Connection* connection, ConnectionInfo& info)
{
    // Only a POST has its parts read into files of its own: a GET's
    // arguments would name any file.
    if (!info.upload)
        return send_error_page(connection, 501);
    PageUser user;
    bool allowed = page_session(connection, info, user);
    // Both uploads are taken even when access is refused, so the processor's destructor deletes
    // them either way.
    auto* processor = new IpkProcessor(allowed, user, take_upload(info, "ipk"), take_upload(info, "sig"));
    MHD_Response* response = streamed_response(UpdateProcessor::readCallback, processor, UpdateProcessor::freeCallback);
    if (!response) {
        // Deleting here also unlinks the uploads, since no free callback will run.
        delete processor;
        return MHD_NO;
    }
    return queue_html(connection, response);
}
