// What the media processor's detectors make of a tone on a timeslot: for a
// tone of one or two frequencies heard on a connection, the reports each
// detector the connection was set up with gives, when and with which time
// stamps. And the frequencies of the signals the detectors know, for the
// test's far ends. Pure functions; the line model times the reports.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/msp/msp_simulator.h"

// A tone as heard: its frequencies (0: none).
struct LineTone {
    int freq1 = 0, freq2 = 0;
    bool silent() const { return freq1 == 0 && freq2 == 0; }
};

// How long each kind of detector takes to report, in milliseconds.
struct LineLatencies {
    int dtmf = 40;
    int mf = 30;             // MF-R2 and 2-of-6
    int tone = 20;           // single tones, the tone detector's start and end
    int call_progress = 100;
};

// One detector's reports on one tone.
struct LineDetection {
    const char* detector;     // "dtmf", "mf-r2", ...
    uint16_t fc;              // FC_TONEDET or FC_EVENTDET
    int start_id = -1;        // reported at the start, -1 nothing
    int end_id = -1;          // reported at the end, -1 nothing
    int latency_ms = 0;       // after the start (or end) it reports
    int min_ms = 0;           // a shorter tone is not reported at all
    int max_ms = -1;          // an end-only report needs a tone no longer than this
    int start_offset = 0;     // ticks added to the start report's stamp
    bool end_stamps_onset = false;   // the end report carries the tone's onset
};

// The reports a timeslot whose receiving side is view gives for tone, in the
// order the detectors report things found at one instant.
std::vector<LineDetection> line_detect(const MspSimTimeslot& view, const LineTone& tone, const LineLatencies& latency);

// The frequencies of signal code of a set ("dtmf" 0-15, "r2-forward" and
// "r2-backward" 1-15, "mf" the 2-of-6 signals 0-15 but 10); false when
// there is no such signal.
bool line_signal_tone(const std::string& set, int code, LineTone& out);
