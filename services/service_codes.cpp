/*
 * Maps service keys to the channels that serve them and finds the row for a called number.
 * service_code_find walks serviceCodeRows in order, comparing the called number first with the
 * current code of each row's keys in serviceCodes and then with the row's literal user; the
 * matching row's maker then builds the channel and is given the key that matched. The toggle and
 * cancel makers build announcements that carry a change record for the caller, naming the members
 * they set. The forward, password and time makers build setting channels, given the member they
 * set.
 */
#include "services/service_codes.h"

#include <cstring>

#include "services/conference_focus.h"
#include "services/dvo_announce.h"
#include "services/dvo_announce183.h"
#include "services/dvo_current_time.h"
#include "services/dvo_dnd_time.h"
#include "services/dvo_intercept.h"
#include "services/dvo_my_number.h"
#include "services/dvo_record.h"
#include "services/dvo_set_forward.h"
#include "services/dvo_set_password.h"
#include "services/global_settings.h"

namespace {

// The Reason value sent with the 603 answer of both barring announcements.
const std::string BARRED_REASON = "Q.850;cause=21;location=U;text=\"Administratively prohibited\"";

// The announcement for a caller barred from calling out, or a number
// without service.
std::unique_ptr<VirtualChannel> make_no_money(const char*, const call_event_t&)
{
    return std::make_unique<DVOAnnounce183>("/usr/share/linegw/sounds/ivr-no_money.raw", 603, BARRED_REASON);
}

// The announcement for a call to a subscriber barred from being called.
std::unique_ptr<VirtualChannel> make_sorry(const char*, const call_event_t&)
{
    return std::make_unique<DVOAnnounce183>("/usr/share/linegw/sounds/sorry.raw", 603, BARRED_REASON);
}

// A change record for the caller, kept by the announcement until it posts it.
std::unique_ptr<DVOEvent_t> announce_record(const call_event_t& call, JsonValue members)
{
    // The record is built for call.from, the caller, and from here on the unique_ptr owns what
    // dvo_change_record returned.
    return std::unique_ptr<DVOEvent_t>(dvo_change_record(call.from, std::move(members)));
}

// A members object holding only name; for example, one_member("dnd", json_bool(true)) gives
// {"dnd": true}.
JsonValue one_member(const char* name, JsonValue value)
{
    JsonValue members;
    members[name] = std::move(value);
    return members;
}

// Plain C-string equality; key must not be null, and service_code_find always hands the makers a
// non-null key.
bool key_is(const char* key, const char* name) { return strcmp(key, name) == 0; }

std::unique_ptr<VirtualChannel> make_my_number(const char*, const call_event_t&)
{
    return std::make_unique<DVOMyNumber>();
}

std::unique_ptr<VirtualChannel> make_current_time(const char*, const call_event_t&)
{
    return std::make_unique<DVOCurrentTime>();
}

std::unique_ptr<VirtualChannel> make_intercept(const char*, const call_event_t&)
{
    return std::make_unique<DVOIntercept>();
}

// The row's keys are dvoDNDon and dvoDNDoff: any key but dvoDNDon counts as off, so dvoDNDoff sets
// dnd to false and plays the off prompt.
std::unique_ptr<VirtualChannel> make_dnd(const char* key, const call_event_t& call)
{
    bool on = key_is(key, "dvoDNDon");
    return std::make_unique<DVOAnnounce>(on ? DVO_PROMPTS_DND_ON : DVO_PROMPTS_DND_OFF,
                                         announce_record(call, one_member("dnd", json_bool(on))), DVO_DND);
}

// As with DND, only dvoCWon turns call waiting on; dvoCWoff, the row's other key, sets cw to
// false.
std::unique_ptr<VirtualChannel> make_cw(const char* key, const call_event_t& call)
{
    bool on = key_is(key, "dvoCWon");
    return std::make_unique<DVOAnnounce>(on ? DVO_PROMPTS_CW_ON : DVO_PROMPTS_CW_OFF,
                                         announce_record(call, one_member("cw", json_bool(on))), DVO_CALL_WAITING);
}

// Only dvoFWon selects "fw"; the row's other key, dvoFWBon, falls through to the busy forward
// "fwb".
std::unique_ptr<VirtualChannel> make_forward(const char* key, const call_event_t&)
{
    if (key_is(key, "dvoFWon"))
        return std::make_unique<DVOSetForward>("fw", DVOSetForward::NUMBER, DVO_FORWARD_ALL);
    return std::make_unique<DVOSetForward>("fwb", DVOSetForward::NUMBER, DVO_FORWARD_BUSY);
}

std::unique_ptr<VirtualChannel> make_forward_no_answer(const char*, const call_event_t&)
{
    return std::make_unique<DVOSetForward>("fwna", DVOSetForward::DELAY, DVO_FORWARD_NO_ANSWER);
}

std::unique_ptr<VirtualChannel> make_forward_time(const char*, const call_event_t&)
{
    return std::make_unique<DVOSetForward>("fwtm", DVOSetForward::TIME_WINDOW, DVO_FORWARD_TIME);
}

// One row serves all four cancel keys: the key picks the member to clear and the bit to pass.
std::unique_ptr<VirtualChannel> make_forward_off(const char* key, const call_event_t& call)
{
    static const struct {
        const char* key;
        const char* member;
        uint32_t bit;
    } offs[] = {{"dvoFWoff", "fw", DVO_FORWARD_ALL},
                {"dvoFWBoff", "fwb", DVO_FORWARD_BUSY},
                {"dvoFWNAoff", "fwna", DVO_FORWARD_NO_ANSWER},
                {"dvoFWTMoff", "fwtm", DVO_FORWARD_TIME}};
    size_t i = 0;
    // Stops at the last entry at the latest, so a key that is not among the first three takes
    // dvoFWTMoff's entry; for example, "dvoFWBoff" stops at i = 1.
    while (i + 1 < std::size(offs) && !key_is(key, offs[i].key))
        i++;
    // An empty string clears the chosen forward member in the caller's record.
    return std::make_unique<DVOAnnounce>(SERVICE_SOUND("ivr-call_forwarding_has_been_cancelled.raw"),
                                         announce_record(call, one_member(offs[i].member, json_string(""))), offs[i].bit);
}

std::unique_ptr<VirtualChannel> make_password(const char*, const call_event_t&)
{
    return std::make_unique<DVOSetPassword>("pass");
}

// Clears "pass" with an empty string, as the forward cancels clear theirs.
std::unique_ptr<VirtualChannel> make_password_off(const char*, const call_event_t& call)
{
    return std::make_unique<DVOAnnounce>(SERVICE_SOUND("vm-passcancelled.raw"),
                                         announce_record(call, one_member("pass", json_string(""))), DVO_PASSWORD);
}

std::unique_ptr<VirtualChannel> make_dnd_time(const char*, const call_event_t&)
{
    return std::make_unique<DVODndTime>();
}

std::unique_ptr<VirtualChannel> make_dnd_time_off(const char*, const call_event_t& call)
{
    return std::make_unique<DVOAnnounce>(DVO_PROMPTS_DND_OFF, announce_record(call, one_member("dndT", json_string(""))),
                                         DVO_DND_TIME);
}

// Switches dnd and cw off and empties every string member that the other makers set, all in one
// record.
std::unique_ptr<VirtualChannel> make_cancel_all(const char*, const call_event_t& call)
{
    JsonValue members;
    members["dnd"] = json_bool(false);
    members["cw"] = json_bool(false);
    for (const char* name : {"fw", "fwb", "fwna", "fwtm", "pass", "dndT"})
        members[name] = json_string("");
    return std::make_unique<DVOAnnounce>(SERVICE_SOUND("vm-all_dvo_cancelled.raw"), announce_record(call, std::move(members)),
                                         DVO_NO_CHECK);
}

}  // namespace

// Each service's channel class puts its maker into its row.
const service_code_row_t serviceCodeRows[] = {
    {{"dvoMyNumber"}, nullptr, make_my_number},
    {{"dvoCurrentTime"}, nullptr, make_current_time},
    {{"dvoDNDon", "dvoDNDoff"}, nullptr, make_dnd},
    {{"dvoCWon", "dvoCWoff"}, nullptr, make_cw},
    {{"dvoFWon", "dvoFWBon"}, nullptr, make_forward},
    {{"dvoFWNAon"}, nullptr, make_forward_no_answer},
    {{"dvoFWTMon"}, nullptr, make_forward_time},
    {{"dvoInt"}, nullptr, make_intercept},
    {{"dvoFWoff", "dvoFWBoff", "dvoFWNAoff", "dvoFWTMoff"}, nullptr, make_forward_off},
    {{"dvoPWDon"}, nullptr, make_password},
    {{"dvoPWDoff"}, nullptr, make_password_off},
    {{"dvoDNDTMon"}, nullptr, make_dnd_time},
    {{"dvoDNDTMoff"}, nullptr, make_dnd_time_off},
    {{"dvoCancelAll"}, nullptr, make_cancel_all},
    {{"noServ"}, "ivr-no_money.raw", make_no_money},
    {{}, "ivr-sorry.raw", make_sorry},
};
// 16 rows; the last one has no keys and matches only by its literal user.
const size_t serviceCodeRowCount = sizeof serviceCodeRows / sizeof serviceCodeRows[0];

// Set to conference_focus_make here, so calls to the conference factory are never placed like
// other numbers.
const service_maker_t conferenceFactoryMaker = conference_focus_make;

const service_code_row_t* service_code_find(const std::string& called, const char** key)
{
    for (const service_code_row_t& row : serviceCodeRows) {
        // A row without a maker is out of service; none of the rows above is.
        if (!row.make)
            continue;
        // keys holds five slots and no row fills more than four, so a null always ends the walk.
        for (const char* const* k = row.keys; *k; k++) {
            // Codes are read at each lookup, so new global settings apply to the next call.
            const std::string& code = serviceCodes[*k];
            // An unset or empty code matches no called number, not even an empty one.
            if (!code.empty() && code == called) {
                *key = *k;
                return &row;
            }
        }
        // Tried after the row's keys; a key code of an earlier row that equals this user still
        // wins, since rows go in order.
        if (row.user && called == row.user) {
            *key = row.user;
            return &row;
        }
    }
    return nullptr;
}
