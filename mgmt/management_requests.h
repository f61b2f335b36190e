// What the chassis controller asks over the management link: Get and Set of
// variables (through the variable rows, mgmt/var_table.h) and control
// requests.
#pragma once

#include <cstdint>
#include <string>

#include "mgmt/var_table.h"

class ManagementLink;

// Request and answer types (an answer adds 0x80 to its request's type).
enum : uint8_t {
    MGMT_GET = 0,
    MGMT_SET = 1,
    MGMT_ALARMS = 2,
    MGMT_CONTROL = 3,
    MGMT_VALUES = 4,
    MGMT_ANSWER = 0x80,
};
// Control sub-commands.
enum : uint8_t {
    MGMT_FIRMWARE_REVISION = 1,
    MGMT_REBOOT = 5,
};
// The code a reboot request must carry, shared with the controller.
constexpr uint8_t MGMT_REBOOT_CODE[4] = {0xDE, 0xAD, 0xBE, 0xEF};
// Requests wait unanswered beyond this many queued packets.
constexpr size_t MGMT_QUEUE_BUSY = 10;
// A Set repeated sooner is answered from the cache and not executed.
constexpr uint32_t MGMT_DUPLICATE_MS = 2500;
// Most bytes of a Get or Set answer's list.
constexpr int MGMT_ANSWER_ROOM = 1020;

// The request handler of the link: a good packet (type, id, body).
void handle_request(ManagementLink& link, const uint8_t* packet, int length);
void handle_get_request(ManagementLink& link, const uint8_t* packet, int length);

// The daemon's management link, answering with handle_request; start-up
// hands it to the poller.
ManagementLink& management_link();
