#include "services/virtual_channel_manager.h"

#include <exception>

#include "core/channel_table.h"
#include "core/dispatch.h"
#include "core/log.h"

namespace {

// Whether a disconnect names a call the channel does not have while it has
// another: left over from an earlier channel that had the same id (its
// connection id came free and was given again), not this channel's end. One
// that names no call (-1) is a channel ending itself, or another ending it.
bool stale_disconnect(const SIPChannel& channel, const channel_event_t& event)
{
    int a = channel.activeCall.callId, h = channel.heldCall.callId;
    return event.data >= 0 && (a >= 0 || h >= 0) && event.data != a && event.data != h;
}

}  // namespace

VirtualChannelManager* virtual_channel_manager() { return dynamic_cast<VirtualChannelManager*>(virtualChannelManager); }

namespace {

AbstractChannel* find_virtual_channel(int id)
{
    VirtualChannelManager* manager = virtual_channel_manager();
    return manager ? manager->find(id) : nullptr;
}

}  // namespace

VirtualChannelManager::VirtualChannelManager() { channel_table_set_virtual_lookup(find_virtual_channel); }

VirtualChannelManager::~VirtualChannelManager()
{
    // Out of the map first: a channel going (its hang-up) finds none that
    // has gone before it.
    std::map<int, SIPChannel*> doomed;
    doomed.swap(channels);
    for (auto& [id, channel] : doomed)
        delete channel;
}

SIPChannel* VirtualChannelManager::find(int id) const
{
    auto it = channels.find(id);
    return it == channels.end() ? nullptr : it->second;
}

void VirtualChannelManager::add(int id, SIPChannel* channel) { channels[id] = channel; }

bool VirtualChannelManager::place(std::unique_ptr<VirtualChannel> channel, call_event_t* call)
{
    if (!channel)
        return false;
    if (!channel->hasId()) {
        // Without an id every event would miss it, and a second such
        // channel would take its place in the map.
        channel->refuseWithoutMedia(*call);
        return false;
    }
    VirtualChannel* c = channel.release();
    int id = admit(c);
    call->channel = id;
    deliver(c, id, call);
    return true;
}

int VirtualChannelManager::admit(VirtualChannel* channel)
{
    int id = channel->id();
    if (channels.count(id)) {
        id = VIRTUAL_SPARE_IDS;
        while (channels.count(id))
            id++;
        LOG(LOGF_GENERAL, 6, "ts %d: id held by another channel, taking %d", channel->id(), id);
        channel->moveTo(id);
    }
    add(id, channel);
    return id;
}

void VirtualChannelManager::processEvent(channel_event_t* event)
{
    if (event->channel >= 0) {
        route(event);
        return;
    }
    offer(event);
    if (event->channel >= 0)
        return;
    // A call one of the channels refused (a conference focus) is settled.
    if (event->code == EV_INCOMING_CALL && (event->flags & EVF_MATCHED))
        return;
    switch (event->code) {
    case EV_CHANNEL_SETTINGS:
        if (event->flags & EVF_PASS1)
            if (auto* settings = dynamic_cast<JsonEvent_t*>(event))
                applyGlobalSettings(settings->value);
        break;
    case EV_DVO:
        // The second offer is only for the asking channels' answers.
        if (event->flags & EVF_PASS1)
            handOverRecord(event);
        break;
    case EV_INCOMING_CALL:
        if (auto* call = dynamic_cast<call_event_t*>(event))
            placeIncomingCall(call);
        break;
    default:
        break;
    }
}

void VirtualChannelManager::route(channel_event_t* event)
{
    int id = event->channel;
    auto it = channels.find(id);
    if (it == channels.end())
        return;
    SIPChannel* channel = it->second;
    bool disconnect = event->code == EV_CALL_DISCONNECTED;
    if (disconnect && stale_disconnect(*channel, *event))
        return;
    deliver(channel, id, event);
    if (!disconnect)
        return;
    it = channels.find(id);
    if (it != channels.end() && it->second == channel)
        channels.erase(it);
    delete channel;
}

void VirtualChannelManager::offer(channel_event_t* event)
{
    // By key, not by iterator: a channel may add others meanwhile, and
    // those with later ids are offered the event too.
    for (auto it = channels.begin(); it != channels.end();) {
        int id = it->first;
        deliver(it->second, id, event);
        if (event->channel >= 0)
            return;
        it = channels.upper_bound(id);
    }
}

// A channel's exception costs only its own turn.
void VirtualChannelManager::deliver(SIPChannel* channel, int id, channel_event_t* event)
{
    try {
        channel->processEvent(event);
    } catch (const std::exception& e) {
        LOG(LOGF_GENERAL, 3, "exception caught in processEvent(%s, data=%d) channel %d: %s", eventName(event->code),
            event->data, id, e.what());
    } catch (...) {
        LOG(LOGF_GENERAL, 3, "unknown exception caught in processEvent(%s, data=%d) channel %d",
            eventName(event->code), event->data, id);
    }
}
