// The far exchange of a PRI span for the end-to-end tests: libpri on the
// far end of the span's D-channel, a timeslot the line model wired to
// "ext:<socket>". Commands come as JSON lines on stdin, what happens goes out
// as JSON lines on stdout:
//
//   linegw-pri-peer <far-end socket> <1 network | 2 user side>
//
//   {"cmd":"call","id":1,"channel":3,"exclusive":true,"called":"12","complete":false,
//    "ctype":0,"layer1":35,"caller":"2001","name":"X"}    a SETUP (the name may hold NULs)
//   {"cmd":"info","id":1,"digits":"34"}                    overlap digits
//   {"cmd":"hangup","id":1,"cause":16}
//   {"cmd":"restart","channel":3}                          RESTART (0: the interface)
//
//   {"event":"up"} {"event":"down"} {"event":"proceeding","id":1,"channel":3}
//   {"event":"setup_ack","id":1} {"event":"ringing","id":1} {"event":"answer","id":1}
//   {"event":"hangup"|"hangup_req"|"hangup_ack","id":1,"cause":17}
//   {"event":"restart_ack","channel":3} {"event":"ring","channel":5}
//
// A call it is asked to clear (DISCONNECT) it releases at once, as an
// exchange does.
extern "C" {
#include <libpri.h>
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
// Set from each "frame" line just before pri_check_event, which reads it through read_cb; each
// frame replaces the last.
std::string incoming;   // the frame libpri reads next
// Calls by id: the test's ids for the calls it places, ids from next_incoming_id for calls that
// arrive.
std::map<int, q931_call*> calls;
// Incoming calls are numbered from 1000 upward, apart from ids the test keeps below that.
int next_incoming_id = 1000;
// Shared by command, which gives it the name of a SETUP, and write_cb, which restores that name in
// each frame; only the last name is held.
NulOnWire callerName;

// Flushed at once, so the test reading stdout sees each event as it happens.
void emit(const json& event)
{
    std::string text = event.dump() + "\n";
    fwrite(text.data(), 1, text.size(), stdout);
    fflush(stdout);
}

// MSG_NOSIGNAL makes a closed far end a failed send instead of a SIGPIPE that would end the peer;
// the failure is only logged.
void send_line(const json& command)
{
    std::string text = command.dump() + "\n";
    if (send(far_end, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size()))
        fprintf(stderr, "pri peer: cannot write to the far end: %s\n", strerror(errno));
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

// Reads two digits at a time: "08a1" gives 0x08 0xA1, and an odd last digit is dropped.
std::string from_hex(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
    return out;
}

// libpri frames carry two check bytes the line does not.
int write_cb(struct pri*, void* buffer, int size)
{
    // A frame of two bytes or fewer holds nothing but the check bytes and is not sent; the full
    // size is returned either way, so libpri counts the frame written.
    if (size > 2) {
        // The NULs go back before the hex is made, so the line model gets the name as the test
        // wrote it.
        callerName.restore(static_cast<uint8_t*>(buffer), static_cast<size_t>(size - 2));
        send_line({{"cmd", "frame"}, {"hex", to_hex(static_cast<uint8_t*>(buffer), size - 2)}});
    }
    return size;
}

// Copies at most size - 2 bytes of the pending frame and reports two bytes more, standing for the
// check bytes libpri expects to strip.
int read_cb(struct pri*, void* buffer, int size)
{
    int n = std::min(static_cast<int>(incoming.size()), size - 2);
    memcpy(buffer, incoming.data(), static_cast<size_t>(n));
    return n + 2;
}

// Searches the map by value; -1 for a call it does not hold, for example one already removed.
int id_of(q931_call* call)
{
    for (auto& [id, c] : calls)
        if (c == call)
            return id;
    return -1;
}

void handle(struct pri* pri, pri_event* e)
{
    // pri_check_event and pri_schedule_run give null when nothing happened.
    if (!e)
        return;
    switch (e->e) {
    case PRI_EVENT_DCHAN_UP: emit({{"event", "up"}}); break;
    case PRI_EVENT_DCHAN_DOWN: emit({{"event", "down"}}); break;
    case PRI_EVENT_RESTART_ACK:
        emit({{"event", "restart_ack"}, {"channel", e->restartack.channel}});
        break;
    case PRI_EVENT_RING: {
        int id = next_incoming_id++;
        calls[id] = e->ring.call;
        // Only the low eight bits of the channel value are reported.
        emit({{"event", "ring"}, {"id", id}, {"channel", e->ring.channel & 0xFF}, {"called", e->ring.callednum}});
        break;
    }
    case PRI_EVENT_PROCEEDING:
        emit({{"event", "proceeding"}, {"id", id_of(e->proceeding.call)}, {"channel", e->proceeding.channel & 0xFF}});
        break;
    case PRI_EVENT_SETUP_ACK: emit({{"event", "setup_ack"}, {"id", id_of(e->setup_ack.call)}}); break;
    case PRI_EVENT_RINGING: emit({{"event", "ringing"}, {"id", id_of(e->ringing.call)}}); break;
    case PRI_EVENT_ANSWER: emit({{"event", "answer"}, {"id", id_of(e->answer.call)}}); break;
    case PRI_EVENT_HANGUP:
    case PRI_EVENT_HANGUP_REQ:
    case PRI_EVENT_HANGUP_ACK: {
        const char* kind = e->e == PRI_EVENT_HANGUP ? "hangup" : e->e == PRI_EVENT_HANGUP_REQ ? "hangup_req" : "hangup_ack";
        int id = id_of(e->hangup.call);
        emit({{"event", kind}, {"id", id}, {"cause", e->hangup.cause}});
        // HANGUP and HANGUP_REQ are answered at once with the far end's own cause; a HANGUP_ACK
        // already ends the clearing.
        if (e->e != PRI_EVENT_HANGUP_ACK)
            pri_hangup(pri, e->hangup.call, e->hangup.cause);
        // After HANGUP_REQ the call stays in the map, so the HANGUP_ACK that follows still finds
        // its id.
        if (e->e != PRI_EVENT_HANGUP_REQ)
            calls.erase(id);
        break;
    }
    default: break;
    }
}

// Fields that are missing take the defaults given here; an unknown cmd is ignored.
void command(struct pri* pri, const json& c)
{
    std::string cmd = c.value("cmd", "");
    int id = c.value("id", 0);
    if (cmd == "call") {
        q931_call* call = pri_new_call(pri);
        struct pri_sr* sr = pri_sr_new();
        std::string called = c.value("called", ""), caller = c.value("caller", "");
        // name, called and caller stay in scope until pri_setup, since the setup request is given
        // their data pointers.
        std::string name = callerName.take(c.value("name", ""));
        pri_sr_set_channel(sr, c.value("channel", 0), c.value("exclusive", true) ? 1 : 0, 1);
        pri_sr_set_bearer(sr, c.value("ctype", PRI_TRANS_CAP_SPEECH), c.value("layer1", PRI_LAYER_1_ALAW));
        pri_sr_set_called(sr, called.data(), PRI_UNKNOWN, c.value("complete", true) ? 1 : 0);
        pri_sr_set_caller(sr, caller.data(), name.data(), PRI_UNKNOWN, PRES_ALLOWED_USER_NUMBER_NOT_SCREENED);
        // Registered before pri_setup, so events about this call find its id; it stays in the map
        // even when the setup fails.
        calls[id] = call;
        if (pri_setup(pri, call, sr) < 0)
            emit({{"event", "error"}, {"id", id}});
        pri_sr_free(sr);
    } else if (cmd == "info") {
        // An unknown id is ignored; each digit goes out in a call of its own.
        if (q931_call* call = calls.count(id) ? calls[id] : nullptr)
            for (char d : c.value("digits", std::string()))
                pri_information(pri, call, d);
    } else if (cmd == "hangup") {
        if (q931_call* call = calls.count(id) ? calls[id] : nullptr)
            pri_hangup(pri, call, c.value("cause", 16));
    } else if (cmd == "restart") {
        // Channel 0 restarts the whole interface.
        pri_reset(pri, c.value("channel", 0));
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

// Milliseconds until libpri's next timer, kept within 0 and 1000: a timer 2.5 s ahead gives 1000,
// one 300 ms overdue gives 0, and none gives 1000.
int timeout_ms(struct pri* pri)
{
    timeval* next = pri_schedule_next(pri);
    if (!next)
        return 1000;
    timeval now;
    gettimeofday(&now, nullptr);
    long ms = (next->tv_sec - now.tv_sec) * 1000 + (next->tv_usec - now.tv_usec) / 1000;
    return ms < 0 ? 0 : ms > 1000 ? 1000 : static_cast<int>(ms);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: %s <far-end socket> <1 network | 2 user side>\n", argv[0]);
        return 2;
    }
    far_end = connect_far_end(argv[1]);
    if (far_end < 0) {
        fprintf(stderr, "pri peer: no far end at %s\n", argv[1]);
        return 1;
    }
    // The last argument of the usage, 1 or 2, picks the network or user side.
    struct pri* pri = pri_new_cb(0, atoi(argv[2]), PRI_SWITCH_EUROISDN_E1, read_cb, write_cb, nullptr);
    if (!pri)
        return 1;
    pri_set_overlapdial(pri, 1);
    std::string fromFarEnd, fromTest;
    for (;;) {
        // Slot 0 reads the test's commands on stdin, slot 1 the line model's frames.
        pollfd fds[2] = {{0, POLLIN, 0}, {far_end, POLLIN, 0}};
        int n = poll(fds, 2, timeout_ms(pri));
        // A timeout means only timers can be due.
        if (n == 0) {
            handle(pri, pri_schedule_run(pri));
            continue;
        }
        char chunk[65536];
        for (int i = 0; i < 2; i++) {
            if (!(fds[i].revents & (POLLIN | POLLHUP)))
                continue;
            ssize_t got = read(fds[i].fd, chunk, sizeof chunk);
            if (got <= 0)
                return 0;   // the test or the line model has gone
            std::string& buffer = i == 0 ? fromTest : fromFarEnd;
            buffer.append(chunk, static_cast<size_t>(got));
            // Input is split at newlines; a partial line stays in its buffer until the rest
            // arrives.
            for (size_t eol; (eol = buffer.find('\n')) != std::string::npos;) {
                // Parsing without exceptions: a line that is not JSON is skipped.
                json line = json::parse(buffer.substr(0, eol), nullptr, false);
                buffer.erase(0, eol + 1);
                if (line.is_discarded())
                    continue;
                if (i == 0) {
                    command(pri, line);
                } else if (line.value("event", "") == "frame") {
                    incoming = from_hex(line.value("hex", ""));
                    // pri_check_event reads the frame just stored in incoming through read_cb.
                    handle(pri, pri_check_event(pri));
                }
            }
        }
        // Timers are run after every wake as well, since input may have kept the poll from timing
        // out.
        handle(pri, pri_schedule_run(pri));
    }
}
