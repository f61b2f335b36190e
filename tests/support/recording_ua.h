// A user agent that records what the channels ask of it, one line a call
// ("reg 3", "hangup 7 reason", "response 7 603 reason ...", ...), for the
// tests of the channel base and the channel families.
#pragma once

#include <set>
#include <string>
#include <vector>

struct RecordingUa {
    RecordingUa();
    ~RecordingUa();
    std::vector<std::string> calls;
    int nextId = 1;
    int result = 0;          // of hangup, answer, reinvite, refer_to, response_status, session_progress
    bool registerFails = false;
    bool codecOk = true;     // what the codec check finds
    bool dialFails = false;  // dial_out returns -1
    std::set<std::string> supports;   // "<call> <option tag or method>" the far end announced
    std::string localIp = "192.0.2.1";
    static RecordingUa* current;
    std::vector<std::string> take()
    {
        std::vector<std::string> out;
        out.swap(calls);
        return out;
    }
};
