/*
 * Maps between SIP final statuses and Q.850 causes. SIP to Q.850 uses a table indexed by status
 * minus 400, built once from ranges on the first call; Q.850 to SIP is a switch over causes.
 */
#include "trunks/isdn/cause_tables.h"

#include <cstdint>

namespace {

// Indexed by status - 400; built from its ranges once.
struct SipStatusCauseTable {
    // 209 entries hold statuses 400 through 608; the ranges below are contiguous over that span,
    // so every entry is written.
    int8_t cause[209];
    SipStatusCauseTable()
    {
        static const struct {
            int first, last, cause;
        } ranges[] = {
            {400, 400, 41},  {401, 403, 21},  {404, 404, 1},   {405, 405, 63},  {406, 406, 79},
            {407, 407, 21},  {408, 408, 102}, {409, 409, 16},  {410, 410, 22},  {411, 411, 16},
            {412, 412, 63},  {413, 414, 127}, {415, 415, 79},  {416, 417, 127}, {418, 419, 16},
            {420, 425, 127}, {426, 427, 16},  {428, 429, 127}, {430, 430, 41},  {431, 479, 16},
            {480, 480, 18},  {481, 481, 41},  {482, 483, 25},  {484, 484, 28},  {485, 485, 1},
            {486, 486, 17},  {487, 487, 16},  {488, 488, 127}, {489, 499, 16},  {500, 500, 41},
            {501, 501, 79},  {502, 502, 38},  {503, 503, 41},  {504, 504, 102}, {505, 505, 127},
            {506, 512, 16},  {513, 513, 127}, {514, 599, 16},  {600, 600, 17},  {601, 602, 16},
            {603, 603, 21},  {604, 604, 1},   {605, 605, 16},  {606, 606, 127}, {607, 608, 21},
        };
        // For example range {482, 483, 25} writes 25 at indexes 82 and 83.
        for (const auto& r : ranges)
            for (int s = r.first; s <= r.last; s++)
                cause[s - 400] = static_cast<int8_t>(r.cause);
    }
};

}  // namespace

int sip_status_cause(int status)
{
    // A function-local static, so the table is built on the first call only.
    static const SipStatusCauseTable table;
    // 0 and every status outside 400..608 give 16; inside it, for example, 486 gives 17.
    if (status < 400 || status > 608)
        return 16;
    return table.cause[status - 400];
}

int isup_cause_status(int cause)
{
    // Several causes share a status, for example 1, 2, 3 and 26 all give 404; a cause not listed,
    // such as 16, gives 0.
    switch (cause) {
    case 1: case 2: case 3: case 26: return 404;
    case 17: return 486;
    case 18: return 408;
    case 19: case 20: case 31: return 480;
    case 21: case 55: case 57: case 87: return 403;
    case 22: case 23: return 410;
    case 27: return 502;
    case 28: return 484;
    case 29: return 510;
    case 34: case 38: case 41: case 42: case 47: case 58: case 88: return 503;
    case 65: case 70: return 488;
    case 79: return 501;
    case 102: return 504;
    case 111: case 127: return 500;
    default: return 0;
    }
}
