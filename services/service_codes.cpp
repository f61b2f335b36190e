#include "services/service_codes.h"

#include "services/conference_focus.h"
#include "services/dvo_announce183.h"
#include "services/global_settings.h"

namespace {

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

}  // namespace

// Each service's channel class puts its maker into its row.
const service_code_row_t serviceCodeRows[] = {
    {{"dvoMyNumber"}, nullptr, nullptr},
    {{"dvoCurrentTime"}, nullptr, nullptr},
    {{"dvoDNDon", "dvoDNDoff"}, nullptr, nullptr},
    {{"dvoCWon", "dvoCWoff"}, nullptr, nullptr},
    {{"dvoFWon", "dvoFWBon"}, nullptr, nullptr},
    {{"dvoFWNAon"}, nullptr, nullptr},
    {{"dvoFWTMon"}, nullptr, nullptr},
    {{"dvoInt"}, nullptr, nullptr},
    {{"dvoFWoff", "dvoFWBoff", "dvoFWNAoff", "dvoFWTMoff"}, nullptr, nullptr},
    {{"dvoPWDon"}, nullptr, nullptr},
    {{"dvoPWDoff"}, nullptr, nullptr},
    {{"dvoDNDTMon"}, nullptr, nullptr},
    {{"dvoDNDTMoff"}, nullptr, nullptr},
    {{"dvoCancelAll"}, nullptr, nullptr},
    {{"noServ"}, "ivr-no_money.raw", make_no_money},
    {{}, "ivr-sorry.raw", make_sorry},
};
const size_t serviceCodeRowCount = sizeof serviceCodeRows / sizeof serviceCodeRows[0];

const service_maker_t conferenceFactoryMaker = conference_focus_make;

const service_code_row_t* service_code_find(const std::string& called, const char** key)
{
    for (const service_code_row_t& row : serviceCodeRows) {
        if (!row.make)
            continue;
        for (const char* const* k = row.keys; *k; k++) {
            const std::string& code = serviceCodes[*k];
            if (!code.empty() && code == called) {
                *key = *k;
                return &row;
            }
        }
        if (row.user && called == row.user) {
            *key = row.user;
            return &row;
        }
    }
    return nullptr;
}
