// What the signalling points ask of libss7, as one interface: Debian's stock
// libss7 2.0 behind it in the daemon, a fake in tests. Stock libss7 reads and
// writes a link's signal units on a descriptor; the adapter gives each link a
// socket pair and names links by their timeslot, pulling a frame with
// write() and handing one in with receive(). Three things stock libss7 cannot
// do are refused with one warning each: an outgoing continuity check (IAM
// with "continuity check required", COT, CCR), the user part test answer
// (UPA; stock never reports a UPT) and the called party's status in ACM.
// Main thread only.
#pragma once

#include <cstdint>
#include <string>
#include <sys/time.h>

extern "C" {
#include <libss7.h>
}

// A user part test, as a fake may report it (stock libss7 does not).
constexpr int ISUP_EVENT_UPT = 100;

class SS7Lib {
public:
    // A link's frame to send, its length counting the 2 check bytes.
    using Writer = void (*)(int timeslot, const uint8_t* frame, int length);
    struct Callbacks {
        void (*message)(struct ss7*, char*);
        void (*error)(struct ss7*, char*);
        void (*notInService)(struct ss7*, int cic, unsigned int dpc);
        int (*hangup)(struct ss7*, int cic, unsigned int dpc, int cause, int action);
        void (*callNull)(struct ss7*, struct isup_call*, int lock);
    };

    virtual ~SS7Lib() = default;

    // ---- instances ----
    virtual void setCallbacks(const Callbacks& callbacks) = 0;
    virtual struct ss7* create(int switchtype) = 0;
    virtual void destroy(struct ss7* ss7) = 0;
    virtual int start(struct ss7* ss7) = 0;
    virtual void setDebug(struct ss7* ss7, unsigned int flags) = 0;
    virtual void setNetworkInd(struct ss7* ss7, int ni) = 0;
    virtual void setSlsShift(struct ss7* ss7, int shift) = 0;
    virtual void setPc(struct ss7* ss7, unsigned int pc) = 0;
    virtual void setFlags(struct ss7* ss7, unsigned int flags) = 0;
    virtual void clearFlags(struct ss7* ss7, unsigned int flags) = 0;
    virtual int setIsupTimer(struct ss7* ss7, const char* name, int ms) = 0;
    virtual int setMtp3Timer(struct ss7* ss7, const char* name, int ms) = 0;

    // ---- links, named by timeslot ----
    virtual int addLink(struct ss7* ss7, int timeslot, int slc, unsigned int apc) = 0;
    virtual void setWriter(struct ss7* ss7, int timeslot, Writer writer) = 0;
    // Asks the link for its next frame and hands it to the link's writer.
    virtual int write(struct ss7* ss7, int timeslot) = 0;
    // A received frame (without check bytes) for the link.
    virtual int receive(struct ss7* ss7, int timeslot, const uint8_t* frame, int length) = 0;
    // The timeslot of the link an MTP2 link event names, -1 when none.
    virtual int linkTimeslot(struct ss7* ss7, const ss7_event* e) = 0;

    // ---- scheduling and events ----
    virtual timeval* scheduleNext(struct ss7* ss7) = 0;
    virtual void scheduleRun(struct ss7* ss7) = 0;
    virtual ss7_event* checkEvent(struct ss7* ss7) = 0;
    virtual std::string eventName(int e) = 0;

    // ---- calls ----
    virtual struct isup_call* newCall(struct ss7* ss7, int cic, unsigned int dpc, int outgoing) = 0;
    virtual void freeCall(struct ss7* ss7, struct isup_call* c) = 0;
    virtual struct isup_call* freeCallIfClear(struct ss7* ss7, struct isup_call* c) = 0;
    virtual void setCallDpc(struct isup_call* c, unsigned int dpc) = 0;
    // The number as it is: stock libss7 appends the ITU end of number itself.
    virtual void setCalled(struct isup_call* c, const std::string& number, struct ss7* ss7) = 0;
    virtual void setCalling(struct isup_call* c, const std::string& number) = 0;
    virtual void setGenericName(struct isup_call* c, const std::string& name) = 0;
    virtual void setCallingPartyCategory(struct isup_call* c, unsigned int category) = 0;
    virtual void setTmr(struct isup_call* c, int tmr) = 0;
    virtual void setEchoControl(struct isup_call* c, int on) = 0;
    virtual void setInterworkingIndicator(struct isup_call* c, int value) = 0;
    virtual void setCalledStatusInd(struct isup_call* c, int status) = 0;
    virtual void setCotCheckRequired(struct isup_call* c, int required) = 0;
    virtual int startDigitTimeout(struct ss7* ss7, struct isup_call* c) = 0;
    virtual int eventIam(struct ss7* ss7, struct isup_call* c, int opc) = 0;
    virtual void clearCallFlags(struct ss7* ss7, struct isup_call* c, unsigned long flags) = 0;

    // ---- messages ----
    virtual int iam(struct ss7* ss7, struct isup_call* c) = 0;
    virtual int acm(struct ss7* ss7, struct isup_call* c) = 0;
    virtual int cpg(struct ss7* ss7, struct isup_call* c, int event) = 0;
    virtual int anm(struct ss7* ss7, struct isup_call* c) = 0;
    virtual int con(struct ss7* ss7, struct isup_call* c) = 0;
    virtual int rel(struct ss7* ss7, struct isup_call* c, int cause) = 0;
    virtual int rlc(struct ss7* ss7, struct isup_call* c) = 0;
    virtual int rsc(struct ss7* ss7, struct isup_call* c) = 0;
    virtual int gra(struct ss7* ss7, struct isup_call* c, int endcic, unsigned char state[]) = 0;
    virtual int cgba(struct ss7* ss7, struct isup_call* c, int endcic, unsigned char state[]) = 0;
    virtual int cgua(struct ss7* ss7, struct isup_call* c, int endcic, unsigned char state[]) = 0;
    virtual int bla(struct ss7* ss7, struct isup_call* c) = 0;
    virtual int uba(struct ss7* ss7, struct isup_call* c) = 0;
    virtual int cqr(struct ss7* ss7, int begincic, int endcic, unsigned int dpc, unsigned char status[]) = 0;
    virtual int cvr(struct ss7* ss7, int cic, unsigned int dpc) = 0;
    virtual int upa(struct ss7* ss7, int cic, unsigned int dpc) = 0;
    virtual int lpa(struct ss7* ss7, int cic, unsigned int dpc) = 0;
    virtual int cot(struct ss7* ss7, struct isup_call* c, int passed) = 0;
    virtual int ccr(struct ss7* ss7, struct isup_call* c) = 0;

    // Whether the library can ask for a continuity check on an outgoing call.
    virtual bool originatesContinuity() const = 0;
};

// The adapter in use: stock libss7 unless a test put another in place
// (null restores it).
SS7Lib& ss7_lib();
void ss7_set_lib(SS7Lib* lib);
