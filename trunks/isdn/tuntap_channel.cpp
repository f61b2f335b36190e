/*
 * Bridges a kernel TAP interface to an HDLC timeslot in both directions. Outbound, the main loop
 * calls processFd when the interface is readable; one Ethernet frame is read into txBuffer and
 * sent in segments through the transmitter, one segment per answer, until tx_callback sees the
 * frame done or failed. While a frame is in flight, busy is set and the poll entry is cleared, so
 * the fd is not read again. frameFinished restores both. Inbound, onSyncData collects timeslot
 * chunks in the reassembler and writes each complete good frame to the interface.
 */
#include "trunks/isdn/tuntap_channel.h"

#include <arpa/inet.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/json_value.h"
#include "core/log.h"
#include "core/main_loop.h"
#include "core/netif.h"
#include "platform/paths.h"

namespace {

// userData is the TUNTAP that sendNextSegment passes to the transmitter, so the answer reaches the
// same channel's tx_callback.
void tap_tx_callback(const uint8_t* response, int length, void* userData)
{
    static_cast<TUNTAP*>(userData)->tx_callback(response, length);
}

}  // namespace

TUNTAP::TUNTAP(int timeslot_) : ComcertoChannel(timeslot_)
{
    unsigned ts = static_cast<unsigned>(timeslot);
    // The steps run in this order: HDLC connection, service configuration, TAP device, MTU,
    // non-blocking mode, then polling and HTDM. Only a failure of the connection, the device open
    // or TUNSETIFF throws; the other failures are just logged.
    int result = createConnection(MSP_CONN_HDLC, true);
    if (result != 0) {
        LOG(LOGF_GENERAL, 3, "TUNTAP[%u]: createConnection() failed (result=%d)", ts, result);
        throw std::runtime_error("TUNTAP: no HDLC connection");
    }
    result = htdm_service_config(*this);
    if (result != 0)
        LOG(LOGF_GENERAL, 3, "TUNTAP[%u]: HTDMDRV_SERVICE_CONFIG failed (result=%d)", ts, result);

    tapFd = open(platform_path("/dev/net/tun").c_str(), O_RDWR | O_CLOEXEC);
    if (tapFd < 0) {
        LOG(LOGF_GENERAL, 3, "TUNTAP[%u]: cannot open /dev/net/tun: %s", ts, strerror(errno));
        throw std::runtime_error("TUNTAP: cannot open /dev/net/tun");
    }
    ifreq request{};
    // IFF_TAP carries whole Ethernet frames, and IFF_NO_PI leaves out the kernel's packet-info
    // prefix. Each read is therefore exactly one frame. The zeroed ifr_name lets the kernel choose
    // the interface name, which is read back below.
    request.ifr_flags = IFF_TAP | IFF_NO_PI;
    if (ioctl(tapFd, TUNSETIFF, &request) < 0) {
        LOG(LOGF_GENERAL, 3, "TUNTAP[%u]: TUNSETIFF: %s", ts, strerror(errno));
        close(tapFd);
        tapFd = -1;
        throw std::runtime_error("TUNTAP: TUNSETIFF failed");
    }
    // ifr_name need not be NUL-terminated at IFNAMSIZ, so its length is bounded by strnlen.
    ifName.assign(request.ifr_name, strnlen(request.ifr_name, IFNAMSIZ));
    LOG(LOGF_GENERAL, 6, "TUNTAP[%u]: interface %s created", ts, ifName.c_str());

    // A frame of the interface with its frame header fits the buffers.
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        LOG(LOGF_GENERAL, 6, "TUNTAP[%u]: cannot open socket: %s", ts, strerror(errno));
    } else {
        ifreq mtu{};
        strncpy(mtu.ifr_name, ifName.c_str(), IFNAMSIZ - 1);
        mtu.ifr_mtu = INTERFACE_MTU;
        if (ioctl(s, SIOCSIFMTU, &mtu) < 0)
            LOG(LOGF_GENERAL, 3, "TUNTAP[%u]: SIOCSIFMTU: %s", ts, strerror(errno));
        close(s);
    }
    // Non-blocking mode makes a read with no frame waiting fail with EAGAIN in processFd instead
    // of stalling the main thread.
    int flags = fcntl(tapFd, F_GETFL);
    if (flags < 0)
        LOG(LOGF_GENERAL, 3, "TUNTAP[%u]: cannot get tap_fd flags: %s", ts, strerror(errno));
    else if (fcntl(tapFd, F_SETFL, flags | O_NONBLOCK) < 0)
        LOG(LOGF_GENERAL, 3, "TUNTAP[%u]: cannot set NONBLOCK flag on tap_fd: %s", ts, strerror(errno));

    watchInterface(true);
    htdmEna(1);
    publishStatus();
}

TUNTAP::~TUNTAP()
{
    // The transmission is cancelled and the poll entry removed before the descriptor is closed, so
    // the main loop never polls a closed fd.
    tx.cancel();
    htdmEna(0);
    watchInterface(false);
    if (tapFd >= 0)
        close(tapFd);
}

void TUNTAP::watchInterface(bool on)
{
    // Only timeslots below POLLFD_MSP own an entry in main_pollfds. A negative fd makes poll skip
    // the entry, which is how reading is paused.
    if (timeslot >= 0 && timeslot < POLLFD_MSP)
        main_pollfds[timeslot].fd = on ? tapFd : -1;
}

void TUNTAP::setSettings(const JsonValue& settings)
{
    ComcertoChannel::setSettings(settings);
    addr = string_key(settings, "addr");
    mask = string_key(settings, "mask");
    // The address is applied only when both "addr" and "mask" are given. "min-tx-size" falls back
    // to 60 when absent.
    if (!addr.empty() && !mask.empty())
        applyAddress();
    minTxSize = int_key(settings, "min-tx-size", DEFAULT_MIN_TX_SIZE);
}

// Set again on every settings event; the first failure ends it.
void TUNTAP::applyAddress()
{
    unsigned ts = static_cast<unsigned>(timeslot);
    in_addr a{}, m{};
    // inet_pton returns 1 only for a well-formed dotted address. The address is set before the
    // mask is parsed, so a bad mask leaves the new address in place with the interface not brought
    // up.
    if (inet_pton(AF_INET, addr.c_str(), &a) != 1) {
        LOG(LOGF_GENERAL, 3, "TUNTAP[%u]: invalid IP address: %s", ts, addr.c_str());
        return;
    }
    if (set_if_addr(ifName.c_str(), a) < 0) {
        LOG(LOGF_GENERAL, 3, "TUNTAP[%u]: set_iface_ip() error: %s", ts, strerror(errno));
        return;
    }
    if (inet_pton(AF_INET, mask.c_str(), &m) != 1) {
        LOG(LOGF_GENERAL, 3, "TUNTAP[%u]: invalid network mask: %s", ts, mask.c_str());
        return;
    }
    if (set_if_netmask(ifName.c_str(), m) < 0) {
        LOG(LOGF_GENERAL, 3, "TUNTAP[%u]: set_iface_mask() error: %s", ts, strerror(errno));
        return;
    }
    if (if_up(ifName.c_str()) < 0)
        LOG(LOGF_GENERAL, 3, "TUNTAP[%u]: if_up() error: %s", ts, strerror(errno));
}

void TUNTAP::getInterface(JsonValue& out) const
{
    out["addr"] = json_string(addr);
    out["mask"] = json_string(mask);
}

void TUNTAP::getSettings(JsonValue& out) const
{
    ComcertoChannel::getSettings(out);
    getInterface(out);
    if (minTxSize != DEFAULT_MIN_TX_SIZE)
        out["min-tx-size"] = json_int(minTxSize);
}

void TUNTAP::getStatus(JsonValue& out) const
{
    ComcertoChannel::getStatus(out);
    out["state"] = json_string(getStateName());
}

void TUNTAP::processFd()
{
    // The buffer holds the frame in flight until it is done.
    if (busy || tapFd < 0)
        return;
    ssize_t n = read(tapFd, txBuffer, sizeof txBuffer);
    if (n < 0) {
        // EAGAIN, EWOULDBLOCK and EINTR mean no frame right now and are not logged.
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            LOG(LOGF_GENERAL, 3, "TUNTAP[%u]: tap_fd read error: %s", static_cast<unsigned>(timeslot), strerror(errno));
        return;
    }
    watchInterface(false);
    busy = true;
    // Short frames are padded with zeros; the setting cannot ask for more than a buffer.
    int total = static_cast<int>(n);
    // Example: with minTxSize 60 and a 42-byte read, 18 zero bytes are added and 60 are sent. A
    // setting of 5000 is capped at 1024, and a negative one becomes 0, so nothing is padded.
    int minimum = std::min(std::max(minTxSize, 0), FRAME_BUFFER);
    if (total < minimum) {
        memset(txBuffer + total, 0, static_cast<size_t>(minimum - total));
        total = minimum;
    }
    tx.frame = txBuffer;
    tx.total = total;
    tx.sent = 0;
    sendNextSegment();
}

void TUNTAP::sendNextSegment()
{
    // If a segment cannot be handed over, the whole frame is dropped and reading resumes.
    // Otherwise the answer timer guards the wait for tx_callback.
    if (!tx.sendNext(*this, tap_tx_callback, this)) {
        LOG(LOGF_GENERAL, 3, "TUNTAP[%u]: PassThru() failed", static_cast<unsigned>(timeslot));
        frameFinished();
        return;
    }
    armAnswerTimer();
}

void TUNTAP::tx_callback(const uint8_t* response, int length)
{
    unsigned ts = static_cast<unsigned>(timeslot);
    answerTimer.cancel();
    tx.transaction = -1;
    // An invalid answer is only logged. The status still decides, so a nonzero status ends the
    // frame, and a zero status goes on to the next segment or finishes.
    HtdmAnswer a = htdm_answer(response, length);
    if (!a.valid)
        LOG(LOGF_GENERAL, 3, "TUNTAP[%u]: tx_callback(): invalid response", ts);
    if (a.status != 0) {
        LOG(LOGF_GENERAL, 3, "TUNTAP[%u]: tx_callback(): error 0x%04x", ts, a.status);
        frameFinished();
        return;
    }
    if (tx.done()) {
        frameFinished();
        return;
    }
    sendNextSegment();
}

void TUNTAP::frameFinished()
{
    // This is the single exit for success, failure and timeout: it clears the timer and
    // transaction, drops busy, and puts the fd back into the poll set.
    answerTimer.cancel();
    tx.transaction = -1;
    busy = false;
    watchInterface(true);
}

// Without an answer the interface would never be read again.
void TUNTAP::armAnswerTimer()
{
    named_timer_arm<TUNTAP, &TUNTAP::answerTimer, &TUNTAP::onAnswerTimeout>(this, HTDM_ANSWER_TIMEOUT_MS);
}

void TUNTAP::onAnswerTimeout()
{
    // The transaction id is logged only while a segment is still outstanding. The frame is
    // abandoned either way.
    if (tx.inFlight())
        LOG(LOGF_GENERAL, 6, "---> TUNTAP[%u]: HDLC transaction %06x timeout", static_cast<unsigned>(timeslot),
            static_cast<unsigned>(tx.transaction));
    tx.cancel();
    frameFinished();
}

void TUNTAP::onSyncData(const uint8_t* data, int length, bool last)
{
    // Partial or bad reassembly results are ignored. Only complete good frames reach the kernel,
    // one write per frame.
    if (reassembler.add(data, length, last) != HtdmReassembler::GOOD || tapFd < 0)
        return;
    if (write(tapFd, reassembler.frame, static_cast<size_t>(reassembler.length)) < 0)
        LOG(LOGF_GENERAL, 3, "---> TUNTAP[%u]: tap_fd write error: %s", static_cast<unsigned>(timeslot),
            strerror(errno));
}
