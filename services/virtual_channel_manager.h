// The owner of the channels without a timeslot (ids 1000 and above) and the
// last resort of the claim protocol: events for a virtual id reach their
// channel through it; an unbound event is offered to its channels, and what
// none of them takes it handles itself (global settings, DVO records,
// incoming calls no line took: placing.cpp).
//
// One instance, made at start-up; it and its channels live on the main
// thread only, so the map has no lock of its own (the dispatch holds
// channel_table_mutex around every call).
#pragma once

#include <map>
#include <memory>

#include "core/abstract_channel.h"
#include "core/json_value.h"
#include "services/virtual_channel.h"

class VirtualChannelManager : public AbstractChannel {
public:
    // Lets the user agent find the channels by their ids.
    VirtualChannelManager();
    // Deletes every channel still in the map, in ascending id order.
    ~VirtualChannelManager() override;
    VirtualChannelManager(const VirtualChannelManager&) = delete;
    VirtualChannelManager& operator=(const VirtualChannelManager&) = delete;

    // Routes a bound event to its channel (deleting the channel after its
    // EV_CALL_DISCONNECTED), or offers an unbound one to every channel in
    // ascending id order, then handles it. The event stays the caller's.
    void processEvent(channel_event_t* event) override;

    // The channel with exactly that id, or null.
    SIPChannel* find(int id) const;
    // map[id] := channel, which the manager then owns; a channel it replaces
    // is not deleted.
    void add(int id, SIPChannel* channel);

    // Gives an incoming call to a new virtual channel: claims the call for
    // it, enters it in the map and hands it the call. A channel that got no
    // id (its media connection failed) is deleted instead and the call is
    // refused as the channel says. True when the channel took the call.
    bool place(std::unique_ptr<VirtualChannel> channel, call_event_t* call);
    // Enters a channel that has an id in the map, which then owns it: under
    // its own id, or under a spare one it moves to when another channel
    // holds that id. Its id.
    int admit(VirtualChannel* channel);

    size_t size() const { return channels.size(); }

private:
    void route(channel_event_t* event);
    void offer(channel_event_t* event);
    void deliver(SIPChannel* channel, int id, channel_event_t* event);

    // placing.cpp
    void applyGlobalSettings(const JsonValue& settings);
    void handOverRecord(channel_event_t* event);
    void placeIncomingCall(call_event_t* call);

    std::map<int, SIPChannel*> channels;   // by virtual id; owned
};

// The one manager, or null before start-up made it (the dispatch's
// virtualChannelManager as what it is).
VirtualChannelManager* virtual_channel_manager();

// The trunks' part of the global settings, which runs after the proxy's
// options; registered at start-up, null: nothing.
typedef void (*ssp_configure_fn)(const JsonValue& settings);
void vcm_set_ssp_configure(ssp_configure_fn fn);

// The codecs a call needs for the manager to place it.
constexpr const char* PLACING_CODECS = "8 0 4 9 18 100 96 99 97 3 102 103 104 105 107 108 109 110 15 101";
