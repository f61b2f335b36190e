// The configuration's "userlist": the SIP users in the order given, kept out
// of globalConfig as compact text (ten thousand users as JsonValues cost
// ~250 bytes each, as text ~25). globalConfig keeps an empty array in the
// list's place, so that the member keeps its place and kind; whatever reads
// or changes the list goes through here. Every function takes
// globalConfigMutex.
#pragma once

#include <string>

#include "core/json_value.h"

// Takes globalConfig's "userlist" (freshly read) into the list and feeds the
// user directory with it; nothing when the configuration has no array there.
void sip_user_list_apply();
// The list; false, out untouched, when the configuration has no array there.
bool sip_user_list_get(JsonValue& out);
// Appends user (an array is made where there was none) and feeds the
// directory with the whole list.
void sip_user_list_add(const JsonValue& user);
// Keeps the hashes whose "n" is a string other than name (entries without a
// name go too) and feeds the directory with what is left.
void sip_user_list_delete(const std::string& name);

// Tests: forgets the list.
void sip_user_list_reset();
