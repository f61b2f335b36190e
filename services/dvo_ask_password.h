// The first steps of every voice menu that changes a subscriber's
// settings: when the call comes it asks the subscriber's owner (a DVO
// question record) for the service flags and the service password; a
// subscriber without the service is released unanswered 500 ms after the
// call came; otherwise the call is answered and, when password protection
// is on and a password is set, the password is asked for by prompt and
// remote DTMF ("#" ends it; a wrong one is announced and asked again; 20 s
// without a key releases the call). Then the channel posts itself the
// notice {"passOK": true} and its menu (the subclass) takes over.
//
// Nobody answering the question (a phone registered at the proxy) means no
// check and no password. Main thread only.
#pragma once

#include <cstdint>
#include <string>

#include "core/json_value.h"
#include "services/virtual_channel.h"

// The character of a digit the far end sent (EV_REMOTE_TONE_DETECTED data:
// the digit + 1 in its high byte): "0"-"9", "*" (10), "#" (11), "a"-"d"
// (12-15). False for anything else, which the menus ignore.
bool dvo_remote_digit(int data, char* c);
// Whether four dialled characters are a time of day HHMM (hours to 23,
// minutes to 59).
bool dvo_time_valid(const std::string& hhmm);

class DVOAskPassword : public VirtualChannel {
public:
    // serviceBit: the DvoServiceBit the subscriber needs, 0 none.
    explicit DVOAskPassword(uint32_t serviceBit);
    ~DVOAskPassword() override;

    // The question, the answers, the password digits; a subclass runs it
    // first, then its own handling.
    void processEvent(channel_event_t* event) override;

    // 0 waiting for the answers, 1 answered (password prompt due), 2
    // entering the password (also: refused, release due), 3 wrong password.
    enum PasswordStep { WAITING = 0, ANSWERED = 1, ENTERING = 2, WRONG = 3 };
    int passwordStep = WAITING;

protected:
    // The subclass's "timeout", once the notice is posted.
    virtual void onMenuTimeout() = 0;
    // The notice {"passOK": true} addressed to this channel.
    static bool isPassNotice(const channel_event_t* event);

    // Posts a change record for the caller: "uri" and the members.
    void postChange(JsonValue members);
    // Plays a prompt, or a list of them (null-terminated, outliving the
    // playback); when it cannot start, hangs up. True when it plays.
    bool playPrompt(const char* path);
    bool playPrompts(const char* const* paths);

private:
    void onTimeout() final;
    void onAnswers(const JsonValue& record);
    void onDigit(char c);
    void pass();

    std::string entered;
    std::string password;
    bool passed = false;
    bool noticePosted = false;   // from then on "timeout" is the menu's
    uint32_t serviceBit;
};
