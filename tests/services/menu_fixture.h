// The voice-menu services as a subscriber meets them: a line that owns the
// subscriber (a stand-in answering the DVO questions in the first pass, as
// the analog line does, and keeping the change records it is given), the
// service codes of the global settings, sound files whose content is their
// own name (so each block the simulated media processor is given names the
// file it came from), and a runner that plays a script of waits and keys
// on the virtual clock. A playback takes no virtual time: the runner lets
// it finish before the clock moves on.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "services/dvo_record.h"
#include "services_fixture.h"
#include "support/json_text.h"
#include "support/msp_function_codes.h"

// A line that owns uri: answers "getPassword", "getFlags" and
// "getInterceptGroup" in the first pass, appends its address to
// "interceptGroupMembers" in the second when its group is the one asked,
// and notes every change record: "<subscriber key> <record>".
class StandInOwner : public AbstractChannel {
public:
    explicit StandInOwner(std::string uri_) : uri(std::move(uri_)) {}
    void processEvent(channel_event_t* e) override
    {
        auto* d = dynamic_cast<DVOEvent_t*>(e);
        if (!d || e->channel >= 0 || d->value.kind != JSON_HASH)
            return;
        JsonValue& v = d->value;
        if ((e->flags & EVF_PASS2) && !(e->flags & EVF_PASS3)) {
            const JsonValue* g = v.find("getInterceptGroup");
            JsonValue* members = v.find("interceptGroupMembers");
            if (g && g->kind == JSON_STRING && !g->text.empty() && g->text == group && members &&
                members->kind == JSON_ARRAY)
                members->items.push_back(json_string(uri));
            return;
        }
        if (!(e->flags & EVF_PASS1))
            return;
        if (!v.find("sender")) {
            records.push_back(d->subscriber + " " + v.toString());
            return;
        }
        if (d->subscriber != uri)
            return;
        if (JsonValue* p = v.find("getPassword"); p && p->kind == JSON_BOOL)
            *p = json_string(password);
        if (JsonValue* f = v.find("getFlags"); f && f->kind == JSON_BOOL)
            *f = json_int(static_cast<int>(flags));
        if (JsonValue* g = v.find("getInterceptGroup"); g && g->kind == JSON_BOOL)
            *g = json_string(group);
    }
    const char* getTypeName() const override { return "stand-in"; }

    std::string uri;
    uint32_t flags = 0;
    std::string password;
    std::string group;
    std::vector<std::string> records;
};

class MenuFixture : public ServicesFixture {
public:
    static constexpr int OWNER_TS = 5;

    MenuFixture()
    {
        root = testing::TempDir() + "/menus-XXXXXX";
        if (!mkdtemp(root.data()))
            throw std::runtime_error("mkdtemp");
        for (const std::string& name : sound_names()) {
            std::string path = root + "/usr/share/linegw/sounds/" + name;
            std::filesystem::create_directories(std::filesystem::path(path).parent_path());
            std::ofstream(path) << name;
        }
        platform_set_root(root);
        owner = new StandInOwner("201@gw");
        channel_table[OWNER_TS] = owner;
        global_settings_apply(json_of(R"({"dvoMyNumber":"100","dvoCurrentTime":"101","dvoDNDon":"110",
            "dvoDNDoff":"111","dvoCWon":"120","dvoCWoff":"121","dvoFWon":"130","dvoFWoff":"131","dvoFWBon":"132",
            "dvoFWBoff":"133","dvoFWNAon":"134","dvoFWNAoff":"135","dvoFWTMon":"136","dvoFWTMoff":"137",
            "dvoPWDon":"140","dvoPWDoff":"141","dvoDNDTMon":"150","dvoDNDTMoff":"151","dvoInt":"160",
            "dvoCancelAll":"190"})"));
    }
    ~MenuFixture() { std::filesystem::remove_all(root); }

    // Every sound the services play, named as under sounds/.
    static std::vector<std::string> sound_names()
    {
        std::vector<std::string> names = {
            "vm-enterpassword.raw", "vm-and_press_hash.raw", "vm-invalidpassword.raw", "ivr-dnd.raw", "ivr-set.raw",
            "ivr-cancelled.raw", "ivr-cw.raw", "ivr-on.raw", "ivr-off.raw",
            "ivr-call_forwarding_has_been_cancelled.raw", "vm-passcancelled.raw", "vm-all_dvo_cancelled.raw",
            "ivr-enter_ext.raw", "vm-fail_auth.raw", "ivr-enter_time.raw", "ivr-start.raw", "ivr-service.raw",
            "ivr-end.raw", "ivr-enter_timeout.raw", "ivr-call_forwarding_has_been_set.raw", "ivr-invalid_value.raw",
            "vm-newpassword.raw", "vm-reenterpassword.raw", "vm-mismatch.raw", "vm-passchanged.raw",
            "ivr-dnd_set.raw", "ivr-you_are_number.raw", "time/hour.raw", "time/hours.raw", "time/hours-a.raw",
            "time/minute.raw", "time/minutes.raw", "time/minutes-i.raw", "digits/1f.raw", "digits/2f.raw"};
        for (int n = 0; n <= 19; n++)
            names.push_back("digits/" + std::to_string(n) + ".raw");
        for (int n = 20; n <= 90; n += 10)
            names.push_back("digits/" + std::to_string(n) + ".raw");
        for (int n = 1; n <= 19; n++)
            names.push_back("digits/h-" + std::to_string(n) + "n.raw");
        names.push_back("digits/h-20n.raw");
        names.push_back("digits/h-30n.raw");
        for (int n = 0; n <= 6; n++)
            names.push_back("time/day-" + std::to_string(n) + ".raw");
        for (int n = 0; n <= 11; n++)
            names.push_back("time/mon-" + std::to_string(n) + ".raw");
        return names;
    }

    // What a script did to one call.
    struct Outcome {
        int id = -1;                        // the service channel
        std::vector<std::string> prompts;   // sound files, in the order played
        std::vector<std::string> records;   // change records the owner saw
        int answeredAt = -1;                // ms after the call, -1 never
        int endedAt = -1;                   // hung up, ms after the call
    };

    // A call from caller (with that caller number) to called, then the
    // script: "w<ms>" waits, "k<keys>" sends the keys at once as remote DTMF
    // (0-9 * # A-D), "f" a late report that a playback drained, "x" the
    // caller hangs up.
    Outcome run(const std::string& called, const std::string& script, const std::string& caller = "201@gw",
                int callId = 40, const std::string& number = "")
    {
        Outcome o;
        sim->clear_commands();
        owner->records.clear();
        call_event_t* c = call(callId, called, caller);
        c->caller_number = number;
        dispatch(c);
        for (const auto& line : finished())
            if (line.rfind("bound " + std::to_string(callId) + " ", 0) == 0)
                o.id = std::stoi(line.substr(line.rfind(' ') + 1));
        finished().clear();
        if (o.id < 0)
            return o;
        run_queue();
        int t = 0;
        auto note = [&] {
            for (const auto& line : ua.take()) {
                if (line == "answer " + std::to_string(callId) && o.answeredAt < 0)
                    o.answeredAt = t;
                if (line.rfind("hangup " + std::to_string(callId), 0) == 0 && o.endedAt < 0)
                    o.endedAt = t;
            }
        };
        note();
        std::istringstream steps(script);
        std::string step;
        while (steps >> step) {
            if (step[0] == 'w') {
                for (int ms = std::stoi(step.substr(1)); ms > 0; ms--) {
                    advance(1);
                    t++;
                    settle(o.id);
                    note();
                }
            } else if (step[0] == 'k') {
                for (char c : step.substr(1))
                    dispatch(new Timestamped_event_t(o.id, EV_REMOTE_TONE_DETECTED, (digit(c) + 1) << 8, 0));
                run_queue();
                note();
            } else if (step == "f") {
                dispatch(new channel_event_t(o.id, EV_PLAY_FINISHED, o.id - 1000));
                run_queue();
                note();
            } else if (step == "x") {
                dispatch(new disconnect_event_t(o.id, callId));
                run_queue();
            }
        }
        o.prompts = played(o.id);
        o.records = owner->records;
        return o;
    }

    static int digit(char c)
    {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c == '*')
            return 10;
        if (c == '#')
            return 11;
        return c - 'A' + 12;
    }

    // A playback runs to its end before the virtual clock moves on.
    void settle(int id)
    {
        auto playing = [&] {
            SIPChannel* c = manager->find(id);
            return c && c->playing;
        };
        if (!playing())
            return;
        pump([&] {
            run_queue();
            return !playing();
        });
        run_queue();
    }

    // The sound files the channel's connection was given, in order (each
    // file is one block).
    std::vector<std::string> played(int id) const
    {
        std::vector<std::string> out;
        for (const auto& c : sim->commands()) {
            if (c.fc != fc::SYNCEOF || c.channelId != id - 1000 || c.bytes.size() < 20)
                continue;
            size_t n = std::min<size_t>(c.bytes[18] | c.bytes[19] << 8, c.bytes.size() - 20);
            std::string name(c.bytes.begin() + 20, c.bytes.begin() + 20 + static_cast<long>(n));
            out.push_back(name.substr(0, name.rfind(".raw")));
        }
        return out;
    }

    std::string root;
    StandInOwner* owner;
};
