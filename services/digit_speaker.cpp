#include "services/digit_speaker.h"

#include <cctype>

#include "services/dvo_record.h"
#include "services/virtual_channel.h"

void dvo_ask_flags(int id, const std::string& callerAddress)
{
    JsonValue question;
    question["sender"] = json_int(id);
    question["getFlags"] = json_bool(true);
    postChannelEvent(new DVOEvent_t(dvo_subscriber_key(callerAddress), std::move(question)));
}

bool dvo_flags_answer(const channel_event_t* event, int id, uint32_t* flags)
{
    auto* record = dynamic_cast<const DVOEvent_t*>(event);
    if (!record || event->channel >= 0 || event->code != EV_DVO)
        return false;
    const JsonValue* sender = record->value.find("sender");
    const JsonValue* word = record->value.find("getFlags");
    if (!sender || sender->kind != JSON_INTEGER || sender->integer != id || !word || word->kind != JSON_INTEGER)
        return false;
    *flags = static_cast<uint32_t>(word->integer);
    return true;
}

void DigitSpeaker::start(const std::string& number, std::string prefix_, std::string suffix_, bool feminine_)
{
    digits.clear();
    for (char c : number)
        if (std::isdigit(static_cast<unsigned char>(c)))
            digits += c;
    prefix = std::move(prefix_);
    suffix = std::move(suffix_);
    feminine = feminine_;
}

std::string DigitSpeaker::next()
{
    if (digits.empty())
        return "";
    std::string group;
    size_t used = 1;
    char d = digits[0];
    if (digits.size() % 2) {
        group = prefix + d + suffix;
        if (feminine && prefix.empty() && suffix.empty() && (d == '1' || d == '2'))
            group += 'f';
    } else if (d == '0') {
        group = "0";
    } else if (d == '1') {
        group = prefix + "1" + digits[1] + suffix;
        used = 2;
    } else if (digits[1] == '0') {
        group = prefix + d + "0" + suffix;
        used = 2;
    } else {
        group = std::string(1, d) + "0";   // the tens alone; the unit comes next
    }
    digits.erase(0, used);
    return SERVICE_SOUND("digits/") + group + ".raw";
}
