/*
 * Speaks the caller's number. The digits are loaded when the call comes, and the prompt plays at
 * the announcement. Each finished play fetches the next file until none is left.
 */
#include "services/dvo_my_number.h"

#include "services/dvo_record.h"

namespace {

const char* const YOU_ARE_NUMBER = SERVICE_SOUND("ivr-you_are_number.raw");

}  // namespace

DVOMyNumber::DVOMyNumber() : DVOFlagsCheck(DVO_OWN_NUMBER) { openVoiceConnection(); }

void DVOMyNumber::onCallCame() { digits.start(activeCall.callerNumber.get()); }

void DVOMyNumber::onAnnouncementDue()
{
    // Without the prompt the number is still spoken.
    if (playFile(YOU_ARE_NUMBER, SERVICE_PLAY_MODE, false) != 0)
        speakNext();
}

void DVOMyNumber::speakNext()
{
    // An empty file name means the digits are used up, so the call ends.
    std::string file = digits.next();
    if (file.empty() || playFile(file.c_str(), SERVICE_PLAY_MODE, false) != 0)
        hangup("");
}
