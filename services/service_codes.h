// The service-code table: which channel takes an incoming call no line
// took, by the called number. A row is selected when the called user equals
// the code one of its keys has in serviceCodes, or its own called user;
// rows are tried in order and the first match wins. A row whose channel
// class does not exist yet has no maker: its codes match nothing.
#pragma once

#include <memory>
#include <string>

#include "core/channel_event.h"
#include "services/virtual_channel.h"

// Makes the row's channel for the call; key is the service key (or the
// called user) that matched. It posts the DVO records it names, or keeps
// them for its channel.
typedef std::unique_ptr<VirtualChannel> (*service_maker_t)(const char* key, const call_event_t& call);

struct service_code_row_t {
    const char* keys[5];     // keys of serviceCodes, null after the last
    const char* user;        // a called user taken literally, or null
    service_maker_t make;    // null: the row is not in service
};

extern const service_code_row_t serviceCodeRows[];
extern const size_t serviceCodeRowCount;

// The conference factory's maker: a call to "conference-factory" opens a
// conference with it. Null: such a call is placed like any other number.
extern const service_maker_t conferenceFactoryMaker;

// The first row in service whose code (an empty code matches nothing) or
// user equals called; *key is then what matched. Null when none.
const service_code_row_t* service_code_find(const std::string& called, const char** key);
