// The tones a trunk channel on the simulated media processor sent since the
// last look, word by word: "dtmf A 300/100 @100" for a DTMF pair (both at
// one level), else "<control in hex> <f1>@<level1>[+<f2>@<level2>]
// <on>/<off>". The journal's names hide the control word and the lengths
// of DTMF digits; the in-band lines signal with them.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "cas_fixture.h"

class InBandTones {
public:
    std::vector<std::string> sentTones(CasFixture& f, int ts)
    {
        std::vector<MspSimCommand> commands = f.sim->commands();
        int id = f.channelOf(ts);
        std::vector<std::string> out;
        for (size_t i = seen; i < commands.size(); i++) {
            const MspSimCommand& c = commands[i];
            if (c.channelId != id || c.fc != FC_TONEGEN)
                continue;
            auto w = [&](size_t at) { return at + 2 <= c.bytes.size() ? c.bytes[at] | c.bytes[at + 1] << 8 : -1; };
            std::string name = CasFixture::toneName(0, w(24), w(28), w(26), w(32), w(34));
            char text[96];
            if (name.rfind("dtmf ", 0) == 0 && w(26) == w(30))
                snprintf(text, sizeof text, "%s %d/%d @%d%s", name.c_str(), w(32), w(34), w(26),
                         w(8) ? " control" : "");
            else if (w(28))
                snprintf(text, sizeof text, "%x %d@%d+%d@%d %d/%d", w(8), w(24), w(26), w(28), w(30), w(32), w(34));
            else
                snprintf(text, sizeof text, "%x %d@%d %d/%d", w(8), w(24), w(26), w(32), w(34));
            out.push_back(text);
        }
        seen = commands.size();
        return out;
    }
    size_t seen = 0;
};
