// "/ipkInstall.php": a package uploaded with its detached signature ("ipk"
// and "sig" of a multipart POST) is verified against the trusted key ring
// when one is installed, then installed with opkg; each step's result goes
// to the management page as a script the moment the step ends.
#pragma once

#include <microhttpd.h>
#include <string>

#include "web/page_script.h"
#include "web/update_page.h"

class ConnectionInfo;

// The page's body, made when the upload has been read: it owns the uploaded
// files (deleted with it) and keeps a copy of what it needs of the request.
class IpkProcessor : public UpdateProcessor {
public:
    // allowed: the session is valid; user: whose it is. ipk, sig: the
    // request's own upload files ("" when the part was not sent).
    IpkProcessor(bool allowed, PageUser user, std::string ipk, std::string sig);
    ~IpkProcessor() override;

    ssize_t read(uint64_t position, char* buffer, size_t max) override;

private:
    void runStage();
    void finish(const std::string& call);
    bool verify(std::string& output);
    bool install(std::string& output);

    bool allowed;
    PageUser user;
    std::string ipk, sig;
    int stage = 0;          // 0 to 3; anything else: finished
};

// The failure script the page answers without a session, also before the
// upload is read.
std::string ipk_refusal_page();

MHD_Result handle_ipk_install(MHD_Connection* connection, ConnectionInfo& info);
