// Call pickup in the subscriber's intercept group: asks for the group and
// its members (read in the manager's second offer, after the lines of the
// group added themselves), asks the proxy for the newest call ringing at
// one of them, answers, and once the ACK came transfers the subscriber by
// REFER to that call's caller with Replaces of the ringing dialog
// (";early-only"); the final NOTIFY of the transfer ends the call. Each
// wait is 5 s; an empty group or no ringing call releases the call
// unanswered. It never plays or carries media. Main thread only.
#pragma once

#include <set>
#include <string>

#include "services/virtual_channel.h"

// The proxy's search for the ringing dialog (repro_find_dialog); tests put
// their own in place, null restores it.
typedef std::string (*intercept_dialog_search_fn)(const std::string& group, std::set<std::string>& members);
void intercept_set_dialog_search(intercept_dialog_search_fn fn);

class DVOIntercept : public VirtualChannel {
public:
    // Opens the voice connection (a failure is logged and leaves the
    // channel without an id).
    DVOIntercept();
    ~DVOIntercept() override;

    void processEvent(channel_event_t* event) override;
    const char* getTypeName() const override { return "Intercept"; }
    const char* getStateName() const override { return "OK"; }

    // 0 waiting for the group (or idle), 1 answered and waiting for the ACK,
    // 2 REFER sent and waiting for its final NOTIFY.
    int state = 0;
    std::string referTarget;

private:
    void onTimeout() override;
    void onGroup(const channel_event_t* event);
    void onAck(const channel_event_t* event);
    void onNotify(const channel_event_t* event);

    bool groupTaken = false;
};
