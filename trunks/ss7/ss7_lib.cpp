/*
 * Adapts stock libss7 to the SS7Lib interface by feeding it frames over Unix socket pairs instead
 * of a signalling device. Each link, keyed by instance and timeslot, hands one end of a pair to
 * libss7 as its descriptor and keeps the other end here. write() lets libss7 emit a frame and
 * passes it to the link's writer; receive() pushes a frame in and lets libss7 read it. Messages
 * the stock library cannot send are logged once per kind. ss7_lib() returns the active
 * implementation, which ss7_set_lib replaces, and a null restores the stock one.
 */
#include "trunks/ss7/ss7_lib.h"

#include <cerrno>
#include <cstring>
#include <map>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "core/log.h"

struct mtp2;
// Exported by stock libss7 but not declared in its header.
extern "C" struct mtp2* ss7_find_link(struct ss7* ss7, int fd);

namespace {

// Stock libss7 on socket pairs: libss7 reads and writes its end of a pair,
// the adapter the other.
class StockSS7 : public SS7Lib {
public:
    void setCallbacks(const Callbacks& c) override
    {
        // These libss7 setters are process-wide, so the last callbacks set apply to every
        // instance.
        ss7_set_message(c.message);
        ss7_set_error(c.error);
        ss7_set_notinservice(c.notInService);
        ss7_set_hangup(c.hangup);
        ss7_set_call_null(c.callNull);
    }
    struct ss7* create(int switchtype) override { return ss7_new(switchtype); }
    void destroy(struct ss7* ss7) override
    {
        // Each link's mtp2 is looked up before ss7_destroy, while the instance still exists. The
        // static vector that holds them is never freed.
        auto it = links.find(ss7);
        // Stock ss7_destroy frees neither an instance's links nor what they
        // hold: they are kept here, never used again, rather than lost.
        static auto* leftovers = new std::vector<struct mtp2*>;
        if (it != links.end())
            for (auto& [ts, link] : it->second)
                if (struct mtp2* m = ss7_find_link(ss7, link.theirs))
                    leftovers->push_back(m);
        ss7_destroy(ss7);
        if (it == links.end())
            return;
        // Both ends of each pair are closed after libss7 is gone, and the instance's entry is
        // removed.
        for (auto& [ts, link] : it->second) {
            close(link.ours);
            close(link.theirs);
        }
        links.erase(it);
    }
    int start(struct ss7* ss7) override { return ss7_start(ss7); }
    void setDebug(struct ss7* ss7, unsigned int flags) override { ss7_set_debug(ss7, flags); }
    void setNetworkInd(struct ss7* ss7, int ni) override { ss7_set_network_ind(ss7, ni); }
    void setSlsShift(struct ss7* ss7, int shift) override { ss7_set_sls_shift(ss7, static_cast<unsigned char>(shift)); }
    void setPc(struct ss7* ss7, unsigned int pc) override { ss7_set_pc(ss7, pc); }
    void setFlags(struct ss7* ss7, unsigned int flags) override { ss7_set_flags(ss7, flags); }
    void clearFlags(struct ss7* ss7, unsigned int flags) override { ss7_clear_flags(ss7, flags); }
    int setIsupTimer(struct ss7* ss7, const char* name, int ms) override
    {
        // The name is copied because libss7 takes a non-const char*.
        std::string n = name;
        return ss7_set_isup_timer(ss7, n.data(), ms);
    }
    int setMtp3Timer(struct ss7* ss7, const char* name, int ms) override
    {
        std::string n = name;
        return ss7_set_mtp3_timer(ss7, n.data(), ms);
    }

    int addLink(struct ss7* ss7, int timeslot, int slc, unsigned int apc) override
    {
        auto& of = links[ss7];
        // A second link on the same timeslot of one instance is refused with -1.
        if (of.count(timeslot))
            return -1;
        int pair[2];
        // SEQPACKET keeps frame boundaries, so one recv yields one frame. Non-blocking means a
        // recv with nothing queued returns at once instead of waiting.
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) < 0) {
            LOG(LOGF_GENERAL, 3, "SS7: socketpair() for the link on ts %d failed: %s", timeslot, strerror(errno));
            return -1;
        }
        int result = ss7_add_link(ss7, SS7_TRANSPORT_DAHDIDCHAN, pair[1], slc, apc);
        if (result < 0) {
            close(pair[0]);
            close(pair[1]);
            return result;
        }
        // The link is recorded only after libss7 accepted it; on failure both descriptors are
        // closed.
        of[timeslot] = Link{pair[0], pair[1], nullptr};
        return result;
    }
    void setWriter(struct ss7* ss7, int timeslot, Writer writer) override
    {
        if (Link* l = link(ss7, timeslot))
            l->writer = writer;
    }
    int write(struct ss7* ss7, int timeslot) override
    {
        Link* l = link(ss7, timeslot);
        if (!l)
            return -1;
        // libss7 writes at most one frame into its end. Nothing queued makes recv fail, and -1 is
        // returned without calling the writer.
        ss7_write(ss7, l->theirs);
        uint8_t frame[512];
        ssize_t n = recv(l->ours, frame, sizeof frame, 0);
        if (n <= 0)
            return -1;
        if (l->writer)
            l->writer(timeslot, frame, static_cast<int>(n));
        return static_cast<int>(n);
    }
    int receive(struct ss7* ss7, int timeslot, const uint8_t* frame, int length) override
    {
        Link* l = link(ss7, timeslot);
        // Lengths above 508 are refused, so the frame plus two check bytes (at most 510) fits the
        // 512-byte buffer.
        if (!l || length < 0 || length > 508)
            return -1;
        // libss7 reads the two check bytes with the frame and drops them.
        uint8_t buffer[512] = {};
        memcpy(buffer, frame, static_cast<size_t>(length));
        if (send(l->ours, buffer, static_cast<size_t>(length) + 2, MSG_NOSIGNAL) < 0)
            return -1;
        return ss7_read(ss7, l->theirs);
    }
    int linkTimeslot(struct ss7* ss7, const ss7_event* e) override
    {
        auto it = links.find(ss7);
        if (it == links.end())
            return -1;
        for (auto& [ts, l] : it->second)
            if (ss7_find_link(ss7, l.theirs) == e->link.link)
                return ts;
        return -1;
    }

    timeval* scheduleNext(struct ss7* ss7) override { return ss7_schedule_next(ss7); }
    void scheduleRun(struct ss7* ss7) override { ss7_schedule_run(ss7); }
    ss7_event* checkEvent(struct ss7* ss7) override { return ss7_check_event(ss7); }
    std::string eventName(int e) override
    {
        // UPT is named here rather than through ss7_event2str; a null name becomes "?".
        if (e == ISUP_EVENT_UPT)
            return "ISUP_EVENT_UPT";
        const char* name = ss7_event2str(e);
        return name ? name : "?";
    }

    struct isup_call* newCall(struct ss7* ss7, int cic, unsigned int dpc, int outgoing) override
    {
        return isup_new_call(ss7, cic, dpc, outgoing);
    }
    void freeCall(struct ss7* ss7, struct isup_call* c) override
    {
        // Both free calls accept null: freeCall does nothing, freeCallIfClear returns null.
        if (c)
            isup_free_call(ss7, c);
    }
    struct isup_call* freeCallIfClear(struct ss7* ss7, struct isup_call* c) override
    {
        return c ? isup_free_call_if_clear(ss7, c) : nullptr;
    }
    void setCallDpc(struct isup_call* c, unsigned int dpc) override { isup_set_call_dpc(c, dpc); }
    void setCalled(struct isup_call* c, const std::string& number, struct ss7* ss7) override
    {
        isup_set_called(c, number.c_str(), 0, ss7);
    }
    void setCalling(struct isup_call* c, const std::string& number) override
    {
        isup_set_calling(c, number.c_str(), 0, 0, 0);
    }
    void setGenericName(struct isup_call* c, const std::string& name) override
    {
        isup_set_generic_name(c, name.c_str(), 1, 0, 0);
    }
    void setCallingPartyCategory(struct isup_call* c, unsigned int category) override
    {
        isup_set_calling_party_category(c, category);
    }
    void setTmr(struct isup_call* c, int tmr) override { isup_set_tmr(c, tmr); }
    void setEchoControl(struct isup_call* c, int on) override { isup_set_echocontrol(c, static_cast<unsigned char>(on)); }
    void setInterworkingIndicator(struct isup_call* c, int value) override
    {
        isup_set_interworking_indicator(c, static_cast<unsigned char>(value));
    }
    void setCalledStatusInd(struct isup_call*, int) override
    {
        // Without library support, these setters only warn, once each.
        missing(calledStatus, "the called party's status in ACM: ACM goes without it");
    }
    void setCotCheckRequired(struct isup_call*, int) override
    {
        missing(cotRequired, "a continuity check on an outgoing call: \"cot-pct\" is ignored");
    }
    int startDigitTimeout(struct ss7* ss7, struct isup_call* c) override { return isup_start_digittimeout(ss7, c); }
    int eventIam(struct ss7* ss7, struct isup_call* c, int opc) override { return isup_event_iam(ss7, c, opc); }
    void clearCallFlags(struct ss7* ss7, struct isup_call* c, unsigned long flags) override
    {
        isup_clear_callflags(ss7, c, flags);
    }

    int iam(struct ss7* ss7, struct isup_call* c) override { return isup_iam(ss7, c); }
    int acm(struct ss7* ss7, struct isup_call* c) override { return isup_acm(ss7, c); }
    int cpg(struct ss7* ss7, struct isup_call* c, int event) override { return isup_cpg(ss7, c, event); }
    int anm(struct ss7* ss7, struct isup_call* c) override { return isup_anm(ss7, c); }
    int con(struct ss7* ss7, struct isup_call* c) override { return isup_con(ss7, c); }
    int rel(struct ss7* ss7, struct isup_call* c, int cause) override { return isup_rel(ss7, c, cause); }
    int rlc(struct ss7* ss7, struct isup_call* c) override { return isup_rlc(ss7, c); }
    int rsc(struct ss7* ss7, struct isup_call* c) override { return isup_rsc(ss7, c); }
    int gra(struct ss7* ss7, struct isup_call* c, int endcic, unsigned char state[]) override
    {
        return isup_gra(ss7, c, endcic, state);
    }
    int cgba(struct ss7* ss7, struct isup_call* c, int endcic, unsigned char state[]) override
    {
        return isup_cgba(ss7, c, endcic, state);
    }
    int cgua(struct ss7* ss7, struct isup_call* c, int endcic, unsigned char state[]) override
    {
        return isup_cgua(ss7, c, endcic, state);
    }
    int bla(struct ss7* ss7, struct isup_call* c) override { return isup_bla(ss7, c); }
    int uba(struct ss7* ss7, struct isup_call* c) override { return isup_uba(ss7, c); }
    int cqr(struct ss7* ss7, int begincic, int endcic, unsigned int dpc, unsigned char status[]) override
    {
        return isup_cqr(ss7, begincic, endcic, dpc, status);
    }
    int cvr(struct ss7* ss7, int cic, unsigned int dpc) override { return isup_cvr(ss7, cic, dpc); }
    // Messages libss7 cannot send warn once and return -1 on every call.
    int upa(struct ss7*, int, unsigned int) override
    {
        missing(userPartAnswer, "the answer to a user part test (UPA)");
        return -1;
    }
    int lpa(struct ss7* ss7, int cic, unsigned int dpc) override { return isup_lpa(ss7, cic, dpc); }
    int cot(struct ss7*, struct isup_call*, int) override
    {
        missing(continuity, "the continuity message (COT) of an outgoing check");
        return -1;
    }
    int ccr(struct ss7*, struct isup_call*) override
    {
        missing(recheck, "a continuity recheck request (CCR)");
        return -1;
    }
    // false makes onSipCall only ask for a check flag instead of running the outgoing check.
    bool originatesContinuity() const override { return false; }

private:
    struct Link {
        int ours = -1;     // the adapter's end
        int theirs = -1;   // libss7's end, its "descriptor"
        Writer writer = nullptr;
    };
    Link* link(struct ss7* ss7, int timeslot)
    {
        auto it = links.find(ss7);
        if (it == links.end())
            return nullptr;
        auto l = it->second.find(timeslot);
        return l == it->second.end() ? nullptr : &l->second;
    }
    static void missing(bool& warned, const char* what)
    {
        // Each kind has its own flag, so every missing feature is logged only once.
        if (warned)
            return;
        warned = true;
        LOG(LOGF_GENERAL, 4, "SS7: Debian's libss7 cannot send %s", what);
    }

    std::map<struct ss7*, std::map<int, Link>> links;
    bool calledStatus = false, cotRequired = false, userPartAnswer = false, continuity = false, recheck = false;
};

StockSS7 stock;
// ss7_lib() returns this pointer's target; it starts at the stock instance.
SS7Lib* current = &stock;

}  // namespace

SS7Lib& ss7_lib() { return *current; }
void ss7_set_lib(SS7Lib* lib) { current = lib ? lib : &stock; }
