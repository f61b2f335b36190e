// Bounds how often one kind of log line about remote input is written: a
// flood of bad datagrams must not turn into a flood of log lines. The lines
// held back are counted and the count logged once their second is over.
#pragma once

#include <cstdint>

// Each one is used by one thread.
class LogRate {
public:
    // what: the kind, as the count's line names it ("SIP stack: malformed
    // messages" gives "SIP stack: malformed messages: 12 more not logged");
    // family and level: those of the lines it bounds.
    LogRate(const char* what, uint32_t family, int level, int per_second = 5);

    // True when a line of this kind may be logged now (now_ms: a monotonic
    // clock); otherwise it is counted. A new second first logs the count of
    // the last one.
    bool allow(int64_t now_ms);
    // Logs the count once its second is over, when no line came since (for
    // a periodic call).
    void flush(int64_t now_ms);

private:
    void report();

    const char* what;
    uint32_t family;
    int level;
    int per_second;
    int64_t second_start = 0;
    bool started = false;
    int written = 0;       // in the current second
    uint64_t held = 0;     // held back, not yet reported
};

// Milliseconds of the monotonic clock, for callers without a clock of their own.
int64_t log_rate_now_ms();
