// A libss7 of the test's own behind the signalling points: it records what
// the points and circuits ask of it, one line each ("iam #1", "rel #1 16",
// "gra #2 end 3 [0 1 0]", "create ITU", ...), hands out calls #1, #2, ...,
// and reports the events a test queues, among them those stock libss7 never
// originates (CQM, CVT, CCR, COT, UPT). It can originate continuity checks.
#pragma once

#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "trunks/ss7/ss7_lib.h"

// Every override records one line through note() and returns 0, except write() (5), iam()
// (iamResult) and freeCallIfClear() (the call or nullptr). The constructor registers the object
// with ss7_set_lib and the destructor unregisters it, so library calls reach this fake only while
// it lives.
class FakeSS7 : public SS7Lib {
public:
    FakeSS7() { ss7_set_lib(this); }
    ~FakeSS7() override
    {
        ss7_set_lib(nullptr);
        // Call objects are ints allocated by newCallObject; freeCall only notes the free. Every
        // call stays allocated and nameable by id() until this destructor deletes all of them.
        for (auto& [c, id] : ids_)
            delete reinterpret_cast<int*>(c);
    }

    std::vector<std::string> calls;
    // Queued by a test and handed out oldest first by checkEvent, one per call.
    std::deque<ss7_event> events;
    // Stored by setCallbacks, so a test can invoke library callbacks such as hangup directly.
    Callbacks callbacks{};
    // Returned by originatesContinuity.
    bool continuity = true;
    // Returned by iam(), so a test can make the IAM fail.
    int iamResult = 0;
    std::map<int, int> writes;   // timeslot -> write() calls

    // The swap hands over every recorded line and leaves calls empty for the next step.
    std::vector<std::string> take()
    {
        std::vector<std::string> out;
        out.swap(calls);
        return out;
    }
    // The calls with the prefix, the others kept.
    std::vector<std::string> take(const std::string& prefix)
    {
        std::vector<std::string> out, rest;
        for (auto& c : calls)
            (c.rfind(prefix, 0) == 0 ? out : rest).push_back(c);
        calls.swap(rest);
        return out;
    }
    struct isup_call* newCallObject()
    {
        // The int holds the next number, so the first call is #1. The pointer serves only as a
        // distinct key in ids_ and is never read as an isup_call here.
        auto* c = reinterpret_cast<struct isup_call*>(new int(++lastCall_));
        ids_[c] = lastCall_;
        return c;
    }
    std::string id(struct isup_call* c) const
    {
        auto it = ids_.find(c);
        // A pointer not made by newCallObject, nullptr included, is named "#?".
        return it == ids_.end() ? "#?" : "#" + std::to_string(it->second);
    }
    // Handles are addresses of single bytes in handles_, so n must stay below 16 for the pointer
    // to lie inside it.
    struct ss7* handle(int n) { return reinterpret_cast<struct ss7*>(&handles_[n]); }
    int lastHandle() const { return nextHandle_ - 1; }

    // ---- instances ----
    void setCallbacks(const Callbacks& c) override { callbacks = c; }
    struct ss7* create(int switchtype) override
    {
        // Any switchtype other than SS7_ITU is recorded as ANSI.
        note(std::string("create ") + (switchtype == SS7_ITU ? "ITU" : "ANSI"));
        return handle(nextHandle_++);
    }
    void destroy(struct ss7*) override { note("destroy"); }
    int start(struct ss7*) override
    {
        note("start");
        return 0;
    }
    void setDebug(struct ss7*, unsigned int) override {}
    void setNetworkInd(struct ss7*, int ni) override { note("ni " + std::to_string(ni)); }
    void setSlsShift(struct ss7*, int shift) override { note("shift " + std::to_string(shift)); }
    void setPc(struct ss7*, unsigned int pc) override { note("pc " + std::to_string(pc)); }
    void setFlags(struct ss7*, unsigned int flags) override { note("flags " + hex(flags)); }
    void clearFlags(struct ss7*, unsigned int) override {}
    int setIsupTimer(struct ss7*, const char* name, int ms) override
    {
        // Timers are kept by name, and a later setting overwrites an earlier one. Tests read them
        // back, e.g. isupTimers["t5"].
        isupTimers[name] = ms;
        return 0;
    }
    int setMtp3Timer(struct ss7*, const char* name, int ms) override
    {
        mtp3Timers[name] = ms;
        return 0;
    }
    std::map<std::string, int> isupTimers, mtp3Timers;

    // ---- links ----
    int addLink(struct ss7*, int ts, int slc, unsigned int apc) override
    {
        note("link " + std::to_string(ts) + " slc " + std::to_string(slc) + " apc " + std::to_string(apc));
        return 0;
    }
    void setWriter(struct ss7*, int ts, Writer w) override { writers[ts] = w; }
    int write(struct ss7*, int ts) override
    {
        // Every call is counted, even when no writer is registered for the timeslot.
        writes[ts]++;
        // operator[] inserts an empty Writer for an unknown timeslot, which tests false, so
        // nothing is sent and 5 is still returned.
        if (Writer w = writers[ts]) {
            // One fixed 5-byte unit goes to the writer on each call.
            static const uint8_t fisu[5] = {0x80, 0x80, 0x00, 0, 0};
            w(ts, fisu, sizeof fisu);
        }
        return 5;
    }
    int receive(struct ss7*, int ts, const uint8_t*, int length) override
    {
        // Only the timeslot and length are kept, not the bytes.
        received.push_back({ts, length});
        return 0;
    }
    // The link's timeslot is read from the event's gen.data.
    int linkTimeslot(struct ss7*, const ss7_event* e) override { return e->gen.data; }
    std::map<int, Writer> writers;
    std::vector<std::pair<int, int>> received;

    // ---- scheduling and events ----
    timeval* scheduleNext(struct ss7*) override { return nullptr; }
    void scheduleRun(struct ss7*) override {}
    ss7_event* checkEvent(struct ss7*) override
    {
        if (events.empty())
            return nullptr;
        // The event is copied into current_ before the pop so the returned pointer stays valid.
        // The next checkEvent overwrites it, so callers must finish with one event before asking
        // for another.
        current_ = events.front();
        events.pop_front();
        return &current_;
    }
    std::string eventName(int e) override { return "event " + std::to_string(e); }

    // ---- calls ----
    struct isup_call* newCall(struct ss7*, int cic, unsigned int dpc, int) override
    {
        struct isup_call* c = newCallObject();
        note("new " + id(c) + " cic " + std::to_string(cic) + " dpc " + std::to_string(dpc));
        return c;
    }
    void freeCall(struct ss7*, struct isup_call* c) override { note("free " + id(c)); }
    struct isup_call* freeCallIfClear(struct ss7*, struct isup_call* c) override
    {
        note("free_if_clear " + id(c));
        // clearFrees set reports the call freed (nullptr); otherwise the call comes back
        // unchanged.
        return clearFrees ? nullptr : c;
    }
    bool clearFrees = false;
    void setCallDpc(struct isup_call*, unsigned int) override {}
    void setCalled(struct isup_call* c, const std::string& n, struct ss7*) override { note("called " + id(c) + " " + n); }
    void setCalling(struct isup_call* c, const std::string& n) override { note("calling " + id(c) + " " + n); }
    void setGenericName(struct isup_call*, const std::string&) override {}
    void setCallingPartyCategory(struct isup_call* c, unsigned int cat) override
    {
        note("category " + id(c) + " " + std::to_string(cat));
    }
    void setTmr(struct isup_call*, int) override {}
    void setEchoControl(struct isup_call*, int) override {}
    void setInterworkingIndicator(struct isup_call*, int) override {}
    void setCalledStatusInd(struct isup_call* c, int s) override { note("called_status " + id(c) + " " + std::to_string(s)); }
    void setCotCheckRequired(struct isup_call* c, int r) override { note("cot_required " + id(c) + " " + std::to_string(r)); }
    int startDigitTimeout(struct ss7*, struct isup_call* c) override { return note("digit_timeout " + id(c)); }
    int eventIam(struct ss7*, struct isup_call* c, int opc) override
    {
        return note("event_iam " + id(c) + " " + std::to_string(opc));
    }
    void clearCallFlags(struct ss7*, struct isup_call* c, unsigned long flags) override
    {
        note("clear_flags " + id(c) + " " + hex(static_cast<unsigned>(flags)));
    }

    // ---- messages ----
    int iam(struct ss7*, struct isup_call* c) override
    {
        note("iam " + id(c));
        // Unlike the other messages, this returns the test-set iamResult rather than note's 0.
        return iamResult;
    }
    int acm(struct ss7*, struct isup_call* c) override { return note("acm " + id(c)); }
    int cpg(struct ss7*, struct isup_call* c, int e) override { return note("cpg " + id(c) + " " + std::to_string(e)); }
    int anm(struct ss7*, struct isup_call* c) override { return note("anm " + id(c)); }
    int con(struct ss7*, struct isup_call* c) override { return note("con " + id(c)); }
    int rel(struct ss7*, struct isup_call* c, int cause) override { return note("rel " + id(c) + " " + std::to_string(cause)); }
    int rlc(struct ss7*, struct isup_call* c) override { return note("rlc " + id(c)); }
    int rsc(struct ss7*, struct isup_call* c) override { return note("rsc " + id(c)); }
    int gra(struct ss7*, struct isup_call* c, int end, unsigned char s[]) override
    {
        // The number of printed states is end - firstCic + 1. With firstCic 1 and end 31 that
        // gives 31 entries; with firstCic 29 and end 31 it gives 3, so a test must set firstCic to
        // the range's first CIC.
        return note("gra " + id(c) + " end " + std::to_string(end) + " " + states(s, end - firstCic + 1));
    }
    int cgba(struct ss7*, struct isup_call* c, int end, unsigned char s[]) override
    {
        return note("cgba " + id(c) + " end " + std::to_string(end) + " " + states(s, end - firstCic + 1));
    }
    int cgua(struct ss7*, struct isup_call* c, int end, unsigned char s[]) override
    {
        return note("cgua " + id(c) + " end " + std::to_string(end) + " " + states(s, end - firstCic + 1));
    }
    int bla(struct ss7*, struct isup_call* c) override { return note("bla " + id(c)); }
    int uba(struct ss7*, struct isup_call* c) override { return note("uba " + id(c)); }
    int cqr(struct ss7*, int begin, int end, unsigned int dpc, unsigned char s[]) override
    {
        char bytes[1024] = "";
        // At most 255 entries (i from 0 to end - begin) are printed as two hex digits separated by
        // spaces, e.g. begin 30, end 31 yields "0c 00". 255 × 3 characters fits the 1024-byte
        // buffer.
        for (int i = 0; i <= end - begin && i < 255; i++)
            snprintf(bytes + strlen(bytes), sizeof bytes - strlen(bytes), "%s%02x", i ? " " : "", s[i]);
        return note("cqr " + std::to_string(begin) + "-" + std::to_string(end) + " pc " + std::to_string(dpc) + " [" +
                    bytes + "]");
    }
    int cvr(struct ss7*, int cic, unsigned int) override { return note("cvr " + std::to_string(cic)); }
    int upa(struct ss7*, int cic, unsigned int) override { return note("upa " + std::to_string(cic)); }
    int lpa(struct ss7*, int cic, unsigned int) override { return note("lpa " + std::to_string(cic)); }
    int cot(struct ss7*, struct isup_call* c, int passed) override
    {
        return note("cot " + id(c) + " " + std::to_string(passed));
    }
    int ccr(struct ss7*, struct isup_call* c) override { return note("ccr " + id(c)); }
    bool originatesContinuity() const override { return continuity; }

    // Read by the group answers gra, cgba and cgua to size their status lists.
    int firstCic = 1;   // of the range the group answers are read for

private:
    // Returns 0 so the message overrides can pass it on as their result.
    int note(const std::string& line)
    {
        calls.push_back(line);
        return 0;
    }
    static std::string hex(unsigned v)
    {
        char b[16];
        // %#x prefixes "0x" to nonzero values only: flags 5 gives "0x5", while 0 prints as "0".
        snprintf(b, sizeof b, "%#x", v);
        return b;
    }
    static std::string states(const unsigned char* s, int n)
    {
        std::string out = "[";
        for (int i = 0; i < n; i++)
            out += (i ? " " : "") + std::to_string(s[i]);
        return out + "]";
    }
    // Maps each call object made by newCallObject to its number; entries are never removed before
    // the destructor.
    std::map<struct isup_call*, int> ids_;
    int lastCall_ = 0;
    // Zero-filled storage whose only use is to give each ss7 handle a distinct address.
    char handles_[16] = {};
    int nextHandle_ = 0;
    // Holds the event last returned by checkEvent.
    ss7_event current_{};
};
