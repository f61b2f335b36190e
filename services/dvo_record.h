// DVO records: a subscriber's supplementary services travel as unbound
// EV_DVO events (DVOEvent_t, core/channel_event.h) carrying a JSON hash and
// the subscriber's key. A change record ("uri" and the members that change)
// is applied by whoever owns the subscriber; a question record ("sender"
// and the questions "getPassword", "getFlags", "getInterceptGroup", each
// true until answered) is answered in place while the main loop offers it
// around. Members are read with json_member: another kind counts as absent.
#pragma once

#include <cstdint>
#include <string>

#include "core/channel_event.h"
#include "core/json_value.h"

// The services of the enabled-services mask ("dvoEn"). A service channel
// made with one refuses callers whose flag word lacks it; 0 checks nothing.
enum DvoServiceBit : uint32_t {
    DVO_NO_CHECK = 0,
    DVO_OWN_NUMBER = 1,
    DVO_CURRENT_TIME = 2,
    DVO_DND = 4,
    DVO_DND_TIME = 8,
    DVO_CALL_WAITING = 16,
    DVO_PASSWORD = 32,           // also: the password is asked when set
    DVO_FORWARD_ALL = 64,
    DVO_FORWARD_BUSY = 128,
    DVO_FORWARD_NO_ANSWER = 256,
    DVO_FORWARD_TIME = 512,
};

// The subscriber's flag word, the answer to "getFlags".
constexpr uint32_t DVO_FLAGS_ENABLED = 0xFFFF;    // the "dvoEn" mask
constexpr uint32_t DVO_FLAG_DND = 1u << 30;       // "dnd" on
constexpr uint32_t DVO_FLAG_CW = 1u << 31;        // "cw" on

// The 22 keys of the global settings that hold service codes, in table
// order ("dvoKeys" among them, though no number is dialled for it); null
// after the last.
extern const char* const serviceCodeKeys[];

// The subscriber key of a caller address ("user@host"): a leading "sip:",
// in any letter case, removed.
std::string dvo_subscriber_key(const std::string& callerAddress);
// The user part of a key (all of it without "@"): the proxy keeps its
// subscribers' options under it.
std::string dvo_user_part(const std::string& key);

// A new change record for the caller: "uri" = its key, then the members
// (a hash; "uri" among them is replaced). The poster hands it to
// postChannelEvent, which owns it from then on.
DVOEvent_t* dvo_change_record(const std::string& callerAddress, JsonValue members);

// A question record: it names its asker ("sender").
bool dvo_is_question(const JsonValue& record);
