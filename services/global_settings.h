// The gateway-wide settings of the supplementary services, taken from the
// global settings ("globalconf") when the virtual channel manager gets them.
// Lines, service channels and conferences read them; the global flags word
// lives below (core/global_flags.h), where the user agent and the proxy
// read it too.
//
// Main thread only, like everything that reads them: no lock.
#pragma once

#include <map>
#include <string>

#include "core/json_value.h"

// The dialled code of each service key (the keys of serviceCodeKeys); a key
// never set reads as "" (looking it up enters it so).
extern std::map<std::string, std::string> serviceCodes;
// The conference factory a line calls, "" for the built-in one ("confFactory").
extern std::string confFactory;
// The most participants of one conference ("confLimit"); never below 3.
extern unsigned confLimit;
// The in-call key table: a digit's position is its command ("dvoKeys").
extern std::string dvoKeys;
// The time zone of the time announcements ("tz"), a POSIX TZ text.
extern std::string timeZone;
// The zone of an empty "tz".
constexpr const char* DEFAULT_TIME_ZONE = "YEKT-5";
// The barring exception pattern of subscribers without their own ("blex").
extern std::string defaultBlex;

// Applies a global settings object: each key present with the expected kind
// changes its setting, absent keys leave theirs as they are.
void global_settings_apply(const JsonValue& settings);
// Back to the values at start (tests).
void global_settings_reset();
