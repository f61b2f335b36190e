// The gateway's four SS7 signalling points: each one libss7 instance with its
// point code, variant and ISUP settings, configured from the global settings
// "ssp0" to "ssp3". A point's links are the "SS7lnk" channels of its index,
// its circuits the "SS7" channels; the point dispatches libss7's events to
// them and publishes its status as ".4.<index + 1>.0". Main thread only.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "core/named_timer.h"
#include "trunks/ss7/ss7_lib.h"

class JsonValue;
class SS7;
class SS7lnk;

struct SSP {
    explicit SSP(int index_) : index(index_) {}

    int index;
    struct ss7* ss7 = nullptr;
    int ni = 0;
    int slsShift = 0;
    uint32_t flags = 0;
    std::string pcType;   // "ITU", or ANSI for any other text
    int pc = 0;
    std::string uri;      // user "@" host of the point's circuits
    std::string uriHost;
    NamedTimer timer{"timeout"};
    bool up = false;

    bool itu() const { return pcType == "ITU"; }
    void applySettings(const std::string& text);
    // (Re)creates the instance with its links.
    void start();
    // Destroys the instance; its links go Down.
    void stop();
    void processEvents();
    void schedule();
    void reportStatus();
    void handleEvent(ss7_event* e);
    // Adds the link of ts to the instance and starts its transmission.
    void addLink(SS7lnk* link);
    // A received frame of a link on ts, to libss7 now or, while libss7 is at
    // work higher up the stack, once it has returned.
    void deliver(int ts, const uint8_t* frame, int length, int joined);

    // Circuit supervision of a CIC range (ss7_maintenance.cpp).
    void onGroupReset(ss7_event_cicrange& e);
    void onGroupBlocking(ss7_event_cicrange& e, bool block);
    void onGroupQuery(ss7_event_cicrange& e);

    void runSchedule();
};

constexpr int SSP_COUNT = 4;
extern SSP* ssp_points[SSP_COUNT];

// The point of a libss7 handle, or null.
SSP* ssp_of(struct ss7* ss7);
// The first circuit (timeslot order, any point) with that CIC and DPC.
SS7* ssp_find_circuit(int cic, int pc);

int ssp_create_all();
void ssp_destroy_all();
// "ssp0".."ssp3" of the global settings; absent keys leave their point.
void ssp_configure_all(const JsonValue& settings);

// "a-b-c" (ITU 3-8-3 or ANSI 8-8-8 bits), one decimal number, or -1.
int parsePointCode(const std::string& text, bool itu);

// Marks the stretch of code in which libss7 is at work for a point: frames
// received and frames asked of a link meanwhile wait until the outermost
// section ends (a media-processor command's wait serves the control socket,
// and libss7 must not be entered again from there).
class Ss7Section {
public:
    Ss7Section();
    ~Ss7Section();
    Ss7Section(const Ss7Section&) = delete;
    Ss7Section& operator=(const Ss7Section&) = delete;
    static bool active();
    // A link's transmission to resume once no section is active.
    static void deferPull(int ts);
};
