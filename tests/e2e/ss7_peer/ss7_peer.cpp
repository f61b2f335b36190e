// The far exchange of an SS7 link for the end-to-end tests: stock libss7 on
// the far end of a link timeslot the line model wired to "ext:<socket>".
// Commands come as JSON lines on stdin, what arrives goes out as JSON lines
// on stdout:
//
//   linegw-ss7-peer <far-end socket> <ITU|ANSI> <own point code> <adjacent point code>
//
//   {"cmd":"grs","start":1,"end":4}  {"cmd":"cgb","start":1,"end":4,"status":[1,0,1,1]}  (and "cgu")
//   {"cmd":"blo","cic":2} ("ubl", "rsc")  {"cmd":"ucic","cic":9}
//   {"cmd":"iam","cic":1,"called":"700","calling":"4001","name":"X"}  {"cmd":"rel","cic":1,"cause":16}
//   (the name, a generic name, may hold NULs)
//
//   {"event":"up"} {"event":"down"} {"event":"gra"|"cgba"|"cgua","start":1,"end":4,"status":[...]}
//   {"event":"bla"|"uba"|"rlc"|"acm"|"anm"|"con"|"cpg","cic":2} {"event":"rel","cic":1,"cause":16}
//
// A REL is answered with RLC, as an exchange does.
extern "C" {
#include <libss7.h>
}

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "e2e/nul_on_wire.h"

using json = nlohmann::json;

namespace {

// The connected stream to the line model; -1 until main has connected.
int far_end = -1;
// libss7 reads and writes theirs as its link; transmit and receive move frames in and out through
// ours.
int ours = -1, theirs = -1;   // the link's socket pair: ours, libss7's
// The adjacent point code from the command line, used for every new call and for UCIC.
unsigned int dpc = 0;
// One call object a CIC, taken by later commands for that CIC and dropped when it is released,
// reset or blocked.
std::map<int, struct isup_call*> calls;   // by CIC
// Shared by command, which gives it the name of an IAM, and transmit, which restores that name in
// each frame.
NulOnWire callerName;

// Flushed at once, so the test reading stdout sees each event as it happens.
void emit(const json& event)
{
    std::string text = event.dump() + "\n";
    fwrite(text.data(), 1, text.size(), stdout);
    fflush(stdout);
}

// MSG_NOSIGNAL makes a closed far end a failed send instead of a SIGPIPE; the failure is only
// logged.
void send_line(const json& command)
{
    std::string text = command.dump() + "\n";
    if (send(far_end, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size()))
        fprintf(stderr, "ss7 peer: cannot write to the far end: %s\n", strerror(errno));
}

// Two lowercase digits a byte, high nibble first: 0x08 0xA1 gives "08a1".
std::string to_hex(const uint8_t* p, int n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < n; i++) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

// libss7's messages are dropped and its errors go to stderr.
void quiet(struct ss7*, char*) {}
void error_out(struct ss7*, char* text) { fprintf(stderr, "ss7 peer: %s", text); }
// Every CIC is reported as in use.
int hangup(struct ss7*, int, unsigned int, int, int) { return SS7_CIC_USED; }
void call_null(struct ss7*, struct isup_call*, int) {}

// One entry for each CIC of the inclusive range, at most 255: start 1 and end 4 give four entries.
json status_of(const ss7_event_cicrange& r)
{
    json status = json::array();
    for (int i = 0; i <= r.endcic - r.startcic && i < 255; i++)
        status.push_back(r.status[i]);
    return status;
}

void handle(struct ss7* ss7, ss7_event* e)
{
    switch (e->e) {
    case SS7_EVENT_UP: emit({{"event", "up"}}); break;
    case SS7_EVENT_DOWN: emit({{"event", "down"}}); break;
    case ISUP_EVENT_GRA:
    case ISUP_EVENT_CGBA:
    case ISUP_EVENT_CGUA: {
        const char* kind = e->e == ISUP_EVENT_GRA ? "gra" : e->e == ISUP_EVENT_CGBA ? "cgba" : "cgua";
        emit({{"event", kind}, {"start", e->gra.startcic}, {"end", e->gra.endcic}, {"status", status_of(e->gra)}});
        // The range reply ends the call object that command created for the start CIC.
        calls.erase(e->gra.startcic);
        isup_free_call(ss7, e->gra.call);
        break;
    }
    case ISUP_EVENT_BLA:
    case ISUP_EVENT_UBA:
    case ISUP_EVENT_RLC:
        // Each of these ends the CIC's call: it leaves the map and its object is freed.
        emit({{"event", e->e == ISUP_EVENT_BLA ? "bla" : e->e == ISUP_EVENT_UBA ? "uba" : "rlc"}, {"cic", e->rlc.cic}});
        calls.erase(e->rlc.cic);
        isup_free_call(ss7, e->rlc.call);
        break;
    case ISUP_EVENT_ACM: emit({{"event", "acm"}, {"cic", e->acm.cic}}); break;
    case ISUP_EVENT_CPG: emit({{"event", "cpg"}, {"cic", e->cpg.cic}, {"cpg", e->cpg.event}}); break;
    case ISUP_EVENT_ANM: emit({{"event", "anm"}, {"cic", e->anm.cic}}); break;
    case ISUP_EVENT_CON: emit({{"event", "con"}, {"cic", e->con.cic}}); break;
    case ISUP_EVENT_REL:
        emit({{"event", "rel"}, {"cic", e->rel.cic}, {"cause", e->rel.cause}});
        // The RLC is sent before the call object is freed, since it is sent on that call.
        isup_rlc(ss7, e->rel.call);
        calls.erase(e->rel.cic);
        isup_free_call(ss7, e->rel.call);
        break;
    case ISUP_EVENT_IAM:
        emit({{"event", "iam"}, {"cic", e->iam.cic}, {"called", e->iam.called_party_num}});
        // Stored so a later rel, blo or rsc for this CIC goes with the same call.
        calls[e->iam.cic] = e->iam.call;
        break;
    // Any other event is reported by libss7's own name for it.
    default: emit({{"event", ss7_event2str(e->e)}}); break;
    }
}

void command(struct ss7* ss7, const json& c)
{
    std::string cmd = c.value("cmd", "");
    // A command may give "cic" or "start"; "end" defaults to the same CIC, a range of one.
    int cic = c.value("cic", c.value("start", 0));
    int end = c.value("end", cic);
    // Zero for every CIC the status does not cover; entries past 255 are dropped.
    unsigned char state[255] = {};
    if (c.contains("status"))
        for (size_t i = 0; i < c["status"].size() && i < 255; i++)
            state[i] = static_cast<unsigned char>(c["status"][i].get<int>());
    // UCIC is sent without a call object.
    if (cmd == "ucic") {
        isup_ucic(ss7, cic, dpc);
        return;
    }
    // libss7 keeps one call object a CIC: a message for the CIC of a call
    // goes with that call.
    struct isup_call* call = cmd != "iam" && calls.count(cic) ? calls[cic] : isup_new_call(ss7, cic, dpc, cmd == "iam");
    if (cmd == "grs") {
        isup_grs(ss7, call, end);
    } else if (cmd == "cgb") {
        isup_cgb(ss7, call, end, state, 0);
    } else if (cmd == "cgu") {
        isup_cgu(ss7, call, end, state, 0);
    } else if (cmd == "blo") {
        isup_blo(ss7, call);
    } else if (cmd == "ubl") {
        isup_ubl(ss7, call);
    } else if (cmd == "rsc") {
        isup_rsc(ss7, call);
    } else if (cmd == "iam") {
        // The called and calling numbers are read from the command; missing ones are sent as empty
        // strings.
        isup_set_called(call, c.value("called", "").c_str(), SS7_NAI_UNKNOWN, ss7);
        isup_set_calling(call, c.value("calling", "").c_str(), SS7_NAI_UNKNOWN, 0, 0);
        // The generic name goes out only when the test gave a non-empty name.
        if (std::string name = callerName.take(c.value("name", "")); !name.empty())
            isup_set_generic_name(call, name.c_str(), GEN_NAME_TYPE_CALLING_NAME, GEN_NAME_AVAIL_AVAILABLE,
                                  GEN_NAME_PRES_ALLOWED);
        // Stored before isup_iam so the replies to this IAM find their CIC's call.
        calls[cic] = call;
        isup_iam(ss7, call);
    } else if (cmd == "rel") {
        isup_rel(ss7, call, c.value("cause", 16));
    }
}

// Tries for about 5 seconds, 250 times 20 ms, so the line model may create its socket after the
// peer starts.
int connect_far_end(const char* path)
{
    for (int tries = 0; tries < 250; tries++) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        strncpy(a.sun_path, path, sizeof a.sun_path - 1);
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
            return fd;
        close(fd);
        usleep(20000);
    }
    return -1;
}

// One frame of the link towards the line, one each 10 ms.
void transmit(struct ss7* ss7)
{
    // Lets libss7 put its next frame on the link; the socket is non-blocking, so recv gives -1
    // when none was written and nothing is sent.
    ss7_write(ss7, theirs);
    uint8_t frame[512];
    ssize_t n = recv(ours, frame, sizeof frame, 0);
    // The last two bytes are the check bytes the line does not carry.
    if (n > 2) {
        callerName.restore(frame, static_cast<size_t>(n - 2));
        send_line({{"cmd", "frame"}, {"hex", to_hex(frame, static_cast<int>(n) - 2)}});
    }
}

// At most 510 bytes are taken from the hex, so the two check bytes still fit in the frame.
void receive(struct ss7* ss7, const std::string& hex)
{
    uint8_t frame[512] = {};
    size_t n = 0;
    for (size_t i = 0; i + 1 < hex.size() && n < sizeof frame - 2; i += 2)
        frame[n++] = static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16));
    // The two bytes after the data are still zero from the initializer and stand for the check
    // bytes; ss7_read then takes the frame from theirs.
    send(ours, frame, n + 2, 0);
    ss7_read(ss7, theirs);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 5) {
        fprintf(stderr, "usage: %s <far-end socket> <ITU|ANSI> <own point code> <adjacent point code>\n", argv[0]);
        return 2;
    }
    far_end = connect_far_end(argv[1]);
    if (far_end < 0) {
        fprintf(stderr, "ss7 peer: no far end at %s\n", argv[1]);
        return 1;
    }
    int pair[2];
    // SEQPACKET keeps each frame whole; non-blocking so transmit returns at once when libss7 has
    // written nothing.
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK, 0, pair) < 0)
        return 1;
    ours = pair[0];
    theirs = pair[1];
    // Base 0 takes decimal, 0x hex or a leading 0 for octal; the same holds for the own point code
    // below.
    dpc = static_cast<unsigned int>(strtoul(argv[4], nullptr, 0));
    // The callbacks are installed before the link is made and started.
    ss7_set_message(quiet);
    ss7_set_error(error_out);
    ss7_set_hangup(hangup);
    ss7_set_call_null(call_null);
    // Any name but "ITU" selects ANSI.
    struct ss7* ss7 = ss7_new(std::string(argv[2]) == "ITU" ? SS7_ITU : SS7_ANSI);
    ss7_set_pc(ss7, static_cast<unsigned int>(strtoul(argv[3], nullptr, 0)));
    ss7_set_network_ind(ss7, SS7_NI_INT);
    // libss7 treats theirs as the link's channel; only this program writes the other end.
    ss7_add_link(ss7, SS7_TRANSPORT_DAHDIDCHAN, theirs, 0, dpc);
    ss7_start(ss7);
    std::string fromFarEnd, fromTest;
    for (;;) {
        pollfd fds[2] = {{0, POLLIN, 0}, {far_end, POLLIN, 0}};
        // The 10 ms timeout paces transmit when no input comes; a poll cut short by a signal goes
        // on.
        if (poll(fds, 2, 10) < 0 && errno != EINTR)
            return 1;
        char chunk[65536];
        for (int i = 0; i < 2; i++) {
            if (!(fds[i].revents & (POLLIN | POLLHUP)))
                continue;
            ssize_t got = read(fds[i].fd, chunk, sizeof chunk);
            // A closed stdin or far end ends the peer.
            if (got <= 0)
                return 0;   // the test or the line model has gone
            std::string& buffer = i == 0 ? fromTest : fromFarEnd;
            buffer.append(chunk, static_cast<size_t>(got));
            for (size_t eol; (eol = buffer.find('\n')) != std::string::npos;) {
                json line = json::parse(buffer.substr(0, eol), nullptr, false);
                buffer.erase(0, eol + 1);
                if (line.is_discarded())
                    continue;
                // Only "frame" lines from the far end reach libss7; others are ignored.
                if (i == 0)
                    command(ss7, line);
                else if (line.value("event", "") == "frame")
                    receive(ss7, line.value("hex", ""));
            }
        }
        // A frame goes out on every pass, after any input, and libss7's timers run before its
        // events are taken.
        transmit(ss7);
        ss7_schedule_run(ss7);
        // All pending events are drained, so none waits for the next pass.
        while (ss7_event* e = ss7_check_event(ss7))
            handle(ss7, e);
    }
}
