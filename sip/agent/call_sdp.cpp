// Agent, its part of the SDP bodies of calls: the dialog's last offer and
// answer, and the session version of the o= line we stamp on ours.
#include "sip/agent/call_sdp.h"

#include <cstdlib>

#include "sip/agent/agent.h"

namespace sipagent {

using namespace sipcore;

std::string Agent::localSdp(int did)
{
    dialog_t* d = dialogById(did);
    return d ? d->local_sdp : "";
}

std::string Agent::remoteSdp(int did)
{
    dialog_t* d = dialogById(did);
    return d ? d->remote_sdp : "";
}

// The o= line's session version goes up whenever we send a different SDP.
void Agent::stampSdp(dialog_t& d, Message& msg)
{
    if (!is_sdp(msg))
        return;
    std::string body = msg.body();
    size_t o = body.find("o=");
    if (o != 0 && (o = body.find("\no=")) != std::string::npos)
        ++o;
    if (o == std::string::npos)
        return;
    size_t eol = body.find_first_of("\r\n", o);
    std::string line = body.substr(o, eol == std::string::npos ? std::string::npos : eol - o);
    // o=<user> <sess-id> <sess-version> <nettype> <addrtype> <addr>
    size_t a = line.find(' ');
    size_t b = a == std::string::npos ? a : line.find(' ', a + 1);
    size_t c = b == std::string::npos ? b : line.find(' ', b + 1);
    if (c == std::string::npos)
        return;
    auto strip = [&](const std::string& sdp) {
        size_t p = sdp.find("o=");
        if (p != 0 && (p = sdp.find("\no=")) != std::string::npos)
            ++p;
        if (p == std::string::npos)
            return sdp;
        size_t e = sdp.find_first_of("\r\n", p);
        return sdp.substr(0, p) + (e == std::string::npos ? "" : sdp.substr(e));
    };
    unsigned version = d.sdp_version;
    if (d.local_sdp.empty())
        version = static_cast<unsigned>(strtoul(line.substr(b + 1, c - b - 1).c_str(), nullptr, 10));
    else if (strip(d.local_sdp) != strip(body))
        ++version;
    d.sdp_version = version;
    std::string fixed = line.substr(0, b + 1) + std::to_string(version) + line.substr(c);
    body.replace(o, line.size(), fixed);
    msg.setBody(msg.contentType(), body);
}

}  // namespace sipagent
