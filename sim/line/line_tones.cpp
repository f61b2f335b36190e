#include "sim/line/line_tones.h"

#include <cstdlib>

#include "msp/wire/function_codes.h"

namespace {

constexpr int DTMF_LOW[4] = {697, 770, 852, 941};
constexpr int DTMF_HIGH[4] = {1209, 1336, 1477, 1633};
// Row and column of each DTMF code: 0-9, "*", "#", "A"-"D".
constexpr int DTMF_CELL[16][2] = {{3, 1}, {0, 0}, {0, 1}, {0, 2}, {1, 0}, {1, 1}, {1, 2}, {2, 0},
                                  {2, 1}, {2, 2}, {3, 0}, {3, 2}, {0, 3}, {1, 3}, {2, 3}, {3, 3}};

// Two-out-of-six signals 1-15: the two frequencies of each, by index.
constexpr int MF_PAIR[16][2] = {{-1, -1}, {0, 1}, {0, 2}, {1, 2}, {0, 3}, {1, 3}, {2, 3}, {0, 4},
                                {1, 4},   {2, 4}, {3, 4}, {0, 5}, {1, 5}, {2, 5}, {3, 5}, {4, 5}};
constexpr int R2_FORWARD[6] = {1380, 1500, 1620, 1740, 1860, 1980};
constexpr int R2_BACKWARD[6] = {1140, 1020, 900, 780, 660, 540};
constexpr int MF_2OF6[6] = {700, 900, 1100, 1300, 1500, 1700};

// Tone-control word bits and what each switches on. The channels' words are
// given (1, 0x41, 4, 0x800, 0x801, 0x4000, 0x4800, 2048), not what each bit
// does in the processor: this reading gives every channel the reports it
// relies on, with the country code choosing the signalling tone.
constexpr int TC_2100 = 0x0004;           // the 2100 Hz answer tone: 16
constexpr int TC_CALL_PROGRESS = 0x0040;  // dial tone 50, busy bursts 52
constexpr int TC_SIGNAL_TONE = 0x0800;    // the signalling tone of the country code
constexpr int TC_PTD = 0x4000;            // the programmable detector: 28 on, 255 off

constexpr int END_OF_SIGNAL = 255;
constexpr int TONE_END = 254;
// The tone detector of country 1 stamps its start 45 ms before the onset;
// the channels that use it add that back.
constexpr int TONE_START_LEAD = 360;

bool near(int f, int nominal)
{
    int tolerance = nominal / 50 > 5 ? nominal / 50 : 5;
    return f > 0 && std::abs(f - nominal) <= tolerance;
}

bool has(const LineTone& t, int nominal) { return near(t.freq1, nominal) || near(t.freq2, nominal); }

bool pair_is(const LineTone& t, int a, int b)
{
    return (near(t.freq1, a) && near(t.freq2, b)) || (near(t.freq1, b) && near(t.freq2, a));
}

// The signal 1-15 of a two-out-of-six set the tone is, -1 none.
int mf_signal(const LineTone& t, const int (&freqs)[6])
{
    for (int n = 1; n < 16; ++n)
        if (pair_is(t, freqs[MF_PAIR[n][0]], freqs[MF_PAIR[n][1]]))
            return n;
    return -1;
}

// A DTMF receiver takes a frequency within 1.5 % of its nominal: the
// 2-of-6 pair 700 + 1500 Hz of an AON train is no "3".
bool near_dtmf(int f, int nominal) { return f > 0 && std::abs(f - nominal) * 1000 <= nominal * 15; }

int dtmf_code(const LineTone& t)
{
    for (int code = 0; code < 16; ++code) {
        int low = DTMF_LOW[DTMF_CELL[code][0]], high = DTMF_HIGH[DTMF_CELL[code][1]];
        if ((near_dtmf(t.freq1, low) && near_dtmf(t.freq2, high)) || (near_dtmf(t.freq1, high) && near_dtmf(t.freq2, low)))
            return code;
    }
    return -1;
}

// A single tone of the call-progress band (425 Hz tones of most countries).
bool call_progress_tone(const LineTone& t)
{
    auto in_band = [](int f) { return f >= 400 && f <= 450; };
    return (t.freq1 == 0 || in_band(t.freq1)) && (t.freq2 == 0 || in_band(t.freq2)) && !t.silent();
}

LineDetection report(const char* detector, int start, int end, int latency, int min)
{
    LineDetection d;
    d.detector = detector;
    d.fc = FC_TONEDET;
    d.start_id = start;
    d.end_id = end;
    d.latency_ms = latency;
    d.min_ms = min;
    return d;
}

}  // namespace

std::vector<LineDetection> line_detect(const MspSimTimeslot& view, const LineTone& tone, const LineLatencies& latency)
{
    std::vector<LineDetection> out;
    // Only a voice connection listens to the line.
    if (view.channelId < 0 || view.type != 2 || tone.silent())
        return out;
    const MspSimDetectors& d = view.detectors;
    int tc = d.tone_control;

    // The tone detectors first: for one instant they report before the digits.
    if (tc & TC_SIGNAL_TONE) {
        switch (d.country) {
        case 1: {
            LineDetection any = report("tone", END_OF_SIGNAL, TONE_END, latency.tone, 10);
            any.start_offset = -TONE_START_LEAD;
            out.push_back(any);
            if (has(tone, 1200))
                out.push_back(report("tone-1200", 48, -1, latency.tone, 10));
            if (has(tone, 1600))
                out.push_back(report("tone-1600", 47, -1, latency.tone, 10));
            break;
        }
        case 2:
            if (has(tone, 2600))
                out.push_back(report("tone-2600", 48, TONE_END, latency.tone, 10));
            break;
        case 3:
            if (has(tone, 600))
                out.push_back(report("tone-600", 48, TONE_END, latency.tone, 10));
            break;
        default:
            // The far end's request for the calling number.
            if (has(tone, 500))
                out.push_back(report("tone-500", 47, -1, latency.tone, 10));
            break;
        }
    }
    if ((tc & TC_PTD) && d.ptd_freq > 0 && has(tone, d.ptd_freq))
        out.push_back(report("ptd", 28, END_OF_SIGNAL, latency.tone, 10));
    if ((tc & TC_2100) && has(tone, 2100))
        out.push_back(report("tone-2100", 16, -1, latency.tone, 10));
    // Which test mode reports which of the two continuity tones is open: 113 80, 97 81.
    if ((d.cot_mode == 113 || d.cot_mode == 97) && has(tone, 2000))
        out.push_back(report("continuity", d.cot_mode == 113 ? 80 : 81, -1, latency.tone, 60));
    if (tc & TC_CALL_PROGRESS && call_progress_tone(tone)) {
        // Dial tone once it has sounded 1.5 s unbroken; busy at the end of a burst.
        LineDetection dial = report("dial-tone", 50, -1, latency.call_progress, 1500);
        dial.fc = FC_EVENTDET;
        out.push_back(dial);
        LineDetection busy = report("busy", -1, 52, latency.call_progress, 150);
        busy.fc = FC_EVENTDET;
        busy.max_ms = 700;
        busy.end_stamps_onset = true;
        out.push_back(busy);
    }

    if (int code = dtmf_code(tone); code >= 0)
        out.push_back(report("dtmf", code, END_OF_SIGNAL, latency.dtmf, 20));
    if (d.signal_mask & 2) {
        if (int n = mf_signal(tone, R2_FORWARD); n > 0)
            out.push_back(report("mf-r2-forward", n, END_OF_SIGNAL, latency.mf, 10));
    }
    if (d.signal_mask & 1) {
        if (int n = mf_signal(tone, R2_BACKWARD); n > 0)
            out.push_back(report("mf-r2-backward", n, END_OF_SIGNAL, latency.mf, 10));
    }
    if (d.signal_mask & 4) {
        // The 2-of-6 set reports 1300 + 1500 Hz as 0.
        if (int n = mf_signal(tone, MF_2OF6); n > 0)
            out.push_back(report("mf-2of6", n == 10 ? 0 : n, END_OF_SIGNAL, latency.mf, 10));
    }
    return out;
}

bool line_signal_tone(const std::string& set, int code, LineTone& out)
{
    if (code < 0 || code > 15)
        return false;
    if (set == "dtmf") {
        out = {DTMF_LOW[DTMF_CELL[code][0]], DTMF_HIGH[DTMF_CELL[code][1]]};
        return true;
    }
    const int(*freqs)[6] = set == "r2-forward" ? &R2_FORWARD : set == "r2-backward" ? &R2_BACKWARD
                                                 : set == "mf"       ? &MF_2OF6
                                                                     : nullptr;
    if (!freqs)
        return false;
    if (set == "mf") {
        if (code == 10)
            return false;
        if (code == 0)
            code = 10;
    } else if (code == 0) {
        return false;
    }
    out = {(*freqs)[MF_PAIR[code][0]], (*freqs)[MF_PAIR[code][1]]};
    return true;
}
