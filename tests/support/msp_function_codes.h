// The media processor's function codes the tests expect, written out from
// the device's interface and not taken from the driver: the driver and the
// simulator share one list, so only the tests catch a wrong code in it.
#pragma once

#include <cstdint>

namespace fc {

constexpr uint16_t CONFIG_NT_RECOVERY = 0x043D;
constexpr uint16_t NTG_CONFIG = 0x043F;
constexpr uint16_t IP_ADDRESS_v6 = 0x0310;
constexpr uint16_t DTMFOPT = 0x8002;
constexpr uint16_t TONEGEN = 0x8009;
constexpr uint16_t TONEOFF = 0x8014;
constexpr uint16_t CNDONGEN = 0x8039;
constexpr uint16_t CNDSETP = 0x803A;
constexpr uint16_t CNDSTOP = 0x803C;
constexpr uint16_t PROGRAM_TONE_ENGINE = 0x806E;
constexpr uint16_t PROGRAM_CADENCE_ENGINE = 0x806F;
constexpr uint16_t SRTP_OPT = 0x8200;
constexpr uint16_t CONF_CREATE_CONFERENCE = 0x9310;
constexpr uint16_t CONF_DESTROY_CONFERENCE = 0x9311;
constexpr uint16_t CONF_CREATE_PARTICIPANT = 0x9312;
constexpr uint16_t CONF_DESTROY_PARTICIPANT = 0x9313;
constexpr uint16_t SET_CHANNEL_MODE = 0x9400;
constexpr uint16_t SYNCEOF = 0x9403;
constexpr uint16_t SET_AS_DRAIN = 0x9405;
constexpr uint16_t SET_AS_STOP = 0x9407;

}  // namespace fc
