/*
 * Runs the board's poller thread, which repeats one pass until pollerRunning is cleared: reload
 * the FPGA when status errors reach the threshold, read status and receive level in one SPI batch,
 * move management-link bytes between the FIFOs and the installed PollerLink, scan the E1 alarms,
 * poll the modules, and at set pass counts scan CAS-A, poll the pinger and supervise. Values other
 * threads read are atomics; the status and E1 event latches belong to the poller thread alone and
 * are published as snapshots at each supervision step. start_poller reads the link-local address,
 * firmware revision and log settings before creating the thread, so the link and web hooks should
 * be installed first. stop_poller clears the flag, stops the web server, joins the thread, then
 * stops the network children and restores eth0's link-local address.
 */
#include "mgmt/poller.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <unistd.h>

#include "board/cas_activity.h"
#include "board/fpga.h"
#include "board/module.h"
#include "board/var_store.h"
#include "core/channel_event.h"
#include "core/i2c_util.h"
#include "core/if_inet6.h"
#include "core/log.h"
#include "core/netif.h"
#include "core/reg_sync.h"
#include "core/scheduler.h"
#include "core/watchdog.h"
#include "mgmt/device_settings.h"
#include "mgmt/network_settings.h"
#include "mgmt/pinger.h"
#include "mgmt/standalone.h"
#include "mgmt/var_table.h"
#include "platform/command.h"
#include "platform/paths.h"

std::atomic<bool> pollerRunning{true};
// Starts at RELOAD_ERRORS, so the thread's first pass configures the FPGA.
std::atomic<int> fpgaStatusErrors{10};
std::atomic<int> tdm0_mode{1};
std::atomic<int> e1num[8] = {};
std::atomic<uint32_t> e1AlarmBits{0};
std::atomic<uint32_t> statusByteSnapshot{0};
std::atomic<uint32_t> e1EventSnapshot{0};
std::atomic<int> devclk{0};
uint8_t firmwareRevision[4] = {};

namespace {

// Compared with byte 2 of the status read; on a match the board enters standalone mode, once.
constexpr int STANDALONE_ADDRESS = 31;
constexpr int RELOAD_ERRORS = 10;
// A pass whose count is a multiple of this does the full scan: counts run 0..1000 per cycle, so
// that is 8 full scans (0, 128, ..., 896) between supervisions.
constexpr int CAS_SCAN_PERIOD = 128;     // passes
// Supervision runs when the count goes past this, every 1001 counted passes; passes that end early
// (failed load, a fresh packet sent) are not counted.
constexpr int SUPERVISION_PERIOD = 1000; // passes

// Written by the poller thread only; published at each supervision step.
uint32_t statusByteLatch = 0;
uint32_t e1EventLatch = 0;

// Loaded once per pass, so a link installed or replaced while the thread runs is used from the
// next pass on.
std::atomic<PollerLink*> pollerLink{nullptr};
std::atomic<void (*)()> web_start{nullptr};
std::atomic<void (*)()> web_stop{nullptr};

void default_sleep(int ms) { usleep(static_cast<useconds_t>(ms) * 1000); }
// Every sleep in this file goes through pause_ms and this pointer.
std::atomic<void (*)(int)> sleep_fn{default_sleep};
void pause_ms(int ms) { sleep_fn.load()(ms); }

std::mutex syslog_mutex;
std::string syslogSpec, syslogType;   // guarded by syslog_mutex

pthread_t poller_tid;
bool thread_started = false;   // start_poller and stop_poller only (main thread)

struct LinkLocal {
    bool saved = false;
    in6_addr address{};
    int prefix = 64;
} linkLocal;   // written by start_poller before the thread starts

// State of the running thread.
struct PassState {
    // -1 is no byte value, so the first good status read always logs the address.
    int lastAddress = -1;
    int passCount = 0;
};

void spi_error() { LOG(LOGF_BOARD, 3, "SPI transfer error: %s", strerror(errno)); }

void log_module(int slot, int type)
{
    const char* name = nullptr;
    switch (type) {
    case MODULE_R485: name = "R485"; break;
    case MODULE_FO01: name = "FO01"; break;
    case MODULE_R232: name = "R232"; break;
    case MODULE_FS01: name = "FS01"; break;
    case MODULE_EM01: name = "EM01"; break;
    case MODULE_R422: name = "R422"; break;
    case MODULE_NONE:
        LOG(LOGF_BOARD, 6, "no module %d detected", slot);
        return;
    default:
        LOG(LOGF_BOARD, 6, "mofule %d: unknown module found (type=%d)", slot, type);
        return;
    }
    LOG(LOGF_BOARD, 6, "mofule %d: %s found", slot, name);
}

// The CAS-A burst as eight words; false after logging a failed transfer.
bool read_cas(uint32_t words[8], uint8_t* status)
{
    uint8_t burst[FPGA_CAS_BURST];
    if (fpga_read_cas_bits(burst) < 0)
        return false;
    for (int w = 0; w < 8; w++) {
        const uint8_t* b = burst + 4 + 4 * w;
        words[w] = b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24;
    }
    *status = burst[2];
    return true;
}

// Loads the FPGA while the status reads say it is not running. False when
// the pass must end (failed load, or the thread is told to stop).
bool load_fpga()
{
    // Storing 0 at the end of a load ends this loop, so it runs at most once per load; after a
    // failure the count stays high and the next pass tries again.
    while (fpgaStatusErrors.load() >= RELOAD_ERRORS) {
        LOG(LOGF_BOARD, 3, "Configuring FPGA...");
        resetFPGA();
        std::string err;
        if (loadFPGA(FPGA_BITSTREAM, err) < 0) {
            LOG(LOGF_BOARD, 3, "FPGA configuration error: %s", err.c_str());
            pause_ms(100);
            return false;
        }
        LOG(LOGF_BOARD, 6, "FPGA configured successfully");

        // Whatever the receive FIFO held belongs to the FPGA before the load.
        uint8_t tx[2 + FPGA_FIFO_BURST] = {}, rx[2 + FPGA_FIFO_BURST];
        fpga_address(tx, FPGA_FIFO, false);
        // A failed drain is logged and paused on, but the load goes on.
        if (!fpgaSpi.transfer(sizeof tx, tx, rx)) {
            spi_error();
            pause_ms(100);
        }

        fpga_write_reg(FPGA_FIFO, 0x7E);   // one frame flag opens the link's first frame
        // These atomics still hold what was set before the reload, so the new FPGA gets the same
        // TDM and stream settings.
        fpga_write_reg(FPGA_TDM0_MODE, tdm0_mode.load());
        fpga_write_reg(FPGA_START, 0);
        for (unsigned r = FPGA_E1_INIT; r < FPGA_E1_INIT + 8; r++)
            fpga_write_reg(r, 0x1F);
        for (unsigned i = 0; i < 8; i++)
            fpga_write_reg(FPGA_E1NUM + i, e1num[i].load());
        // A reloaded FPGA has forgotten its mode: give back what was set.
        for (unsigned r : {FPGA_MODE, FPGA_MASTER_CLOCK, FPGA_MASTER_BIT1})
            if (int v = fpga_mode_register(r); v >= 0)
                fpga_write_reg(r, v);

        uint32_t words[8];
        uint8_t status;
        // Takes the fresh FPGA's bits as the CAS snapshot; a failed read keeps the old one.
        if (read_cas(words, &status))
            cas_store_snapshot(words);

        for (int slot = 0; slot < 2; slot++) {
            int type = fpga_read_reg(slot == 0 ? FPGA_MODULE_SLOT1 : FPGA_MODULE_SLOT2);
            // Stored for other threads; the slots are read only at a load.
            moduleSlotTypes[slot].store(type);
            log_module(slot + 1, type);
        }
        fpgaStatusErrors.store(0);
        // Lets stop_poller end the thread right after a load.
        if (!pollerRunning.load())
            return false;
    }
    return true;
}

// The status and the receive FIFO's level of one pass, read in one batch:
// every pass reads both.
struct PassReads {
    uint8_t statusTx[4] = {}, status[4] = {};
    uint8_t levelTx[4] = {}, level[4] = {};
    SpiTransfer batch[2];
};

void read_pass(PassReads& r)
{
    // Each 4-byte transfer is two address bytes then two data bytes, so the answer sits in bytes 2
    // and 3.
    fpga_address(r.statusTx, FPGA_STATUS, false);
    fpga_address(r.levelTx, FPGA_RX_LEVEL, false);
    r.batch[0] = {4, r.statusTx, r.status};
    r.batch[1] = {4, r.levelTx, r.level};
    // Not checked here: each consumer checks its own entry through transfer_ok.
    fpgaSpi.transfers(r.batch, 2);
}

// False after logging with the transfer's errno.
bool transfer_ok(const SpiTransfer& t)
{
    if (t.ok)
        return true;
    // Puts back the transfer's own errno, which later calls may have overwritten, for spi_error to
    // print.
    errno = t.error;
    spi_error();
    return false;
}

void read_status(PassState& st, const PassReads& reads)
{
    // A failed transfer neither counts as a status error nor clears the count.
    if (!transfer_ok(reads.batch[0])) {
        pause_ms(1000);
        return;
    }
    const uint8_t* rx = reads.status;
    // Any good read clears the count, so ten nonzero reads in a row make the next pass reload the
    // FPGA.
    if (rx[3] != 0) {
        fpgaStatusErrors.fetch_add(1);
        return;
    }
    fpgaStatusErrors.store(0);
    int address = rx[2];
    if (address != st.lastAddress) {
        LOG(LOGF_BOARD, 6, "board address is %d", address);
        st.lastAddress = address;
    }
    // The standaloneMode check makes this happen once; web_start may be unset.
    if (address == STANDALONE_ADDRESS && !standaloneMode.load()) {
        enter_standalone_mode();
        if (void (*start)() = web_start.load())
            start();
    }
}

void serve_rx_fifo(PollerLink* l, const PassReads& reads)
{
    if (!transfer_ok(reads.batch[1])) {
        pause_ms(1000);
        return;
    }
    // Set at every good level read, even with an empty FIFO.
    poller_alive.store(true);
    // A 10-bit level: the low two bits of byte 2 over byte 3, so 0x01, 0x2C give 300.
    int level = (reads.level[2] & 3) << 8 | reads.level[3];
    if (level == 0)
        return;
    // At most one burst per pass; the rest waits for the following passes.
    int n = level < FPGA_FIFO_BURST ? level : FPGA_FIFO_BURST;
    uint8_t tx[2 + FPGA_FIFO_BURST] = {}, rx[2 + FPGA_FIFO_BURST] = {};
    fpga_address(tx, FPGA_FIFO, false);
    if (!fpgaSpi.transfer(n + 2, tx, rx)) {
        spi_error();
        pause_ms(1000);
        return;
    }
    // Without a link the bytes are still drained from the FIFO, then dropped.
    if (l)
        l->receive(rx + 2, n);
}

void serve_tx_fifo(PollerLink* l)
{
    // The transmit level is read only when a frame is waiting.
    if (!l || !l->framePending())
        return;
    uint8_t tx[4] = {}, rx[4] = {};
    fpga_address(tx, FPGA_TX_LEVEL, false);
    if (!fpgaSpi.transfer(4, tx, rx)) {
        spi_error();
        pause_ms(1000);
        return;
    }
    // A 9-bit level: bit 0 of byte 2 over byte 3; space is what the FIFO can still take.
    int level = (rx[2] & 1) << 8 | rx[3];
    int space = FPGA_TX_FIFO_SIZE - level;
    if (space <= 0 || !l->framePending())
        return;
    uint8_t out[2 + FPGA_TX_FIFO_SIZE];
    int n = l->fillTx(out + 2, space);
    if (n <= 0)
        return;
    // Caps the write at the free space, which also keeps it within out.
    if (n > space)
        n = space;
    fpga_address(out, FPGA_FIFO, true);
    if (!fpgaSpi.transfer(n + 2, out, nullptr)) {
        spi_error();
        pause_ms(1000);
    }
}

// A stream whose configuration word has bit 0x20, or a low part below 4,
// never reports its alarm.
bool stream_silenced(int i)
{
    // Examples: 0x23 has bit 0x20, silenced; 0x03 has low part 3, silenced; 0x05 reports.
    int word = e1num[i].load();
    return (word & 0x20) || (word & 0x1F) < 4;
}

void scan_e1_alarms()
{
    uint32_t bits = 0;
    // With tdm0_mode nonzero the bits stay 0, so any alarms on record are reported cleared.
    if (tdm0_mode.load() == 0) {
        int v = fpga_read_reg(FPGA_E1_ALARMS);
        if (v < 0) {
            // A failed read tells nothing about the alarms: keep them.
            pause_ms(1000);
            return;
        }
        bits = static_cast<uint32_t>(v);
        for (int i = 0; i < 8; i++)
            if (stream_silenced(i))
                bits &= ~(1u << i);
    }
    // Publishes the new bits and compares with the old: old 0101, new 0110 give changed 0011, so
    // stream 1 reports cleared and stream 2 raised.
    uint32_t changed = bits ^ e1AlarmBits.exchange(bits);
    for (int i = 0; i < 8; i++) {
        if (!(changed & (1u << i)))
            continue;
        char id[32];
        // Stream n's alarm id is .14.n.2.0.
        snprintf(id, sizeof id, ".14.%d.2.0", i + 1);
        poller_set_alarm(id, (bits >> i) & 1);
    }
}

// Reads the CAS-A bits and reports the watched changes, each stamped with
// the main scheduler's ms of the read so that a channel can time a signal
// however late its events are handled; full: the latches too.
void scan_cas(bool full)
{
    uint32_t words[8];
    uint8_t status;
    if (!read_cas(words, &status)) {
        pause_ms(1000);
        return;
    }
    // One time for every event of this read.
    uint32_t now = sched_get_time_ms();
    for (int w = 0; w < 8; w++) {
        uint32_t wanted = cas_watched_changes(w, words[w]);
        for (int bit = 0; bit < 32; bit++) {
            if (!(wanted & (1u << bit)))
                continue;
            // Nonzero when the bit is set (the bit's own value, 32 for bit 5), zero when clear;
            // the channel is w*32+bit, 0..255.
            int data = static_cast<int>(words[w] & (1u << bit));
            postEvent(w * 32 + bit, new Timestamped_event_t(w * 32 + bit, EV_CAS_A_ACTIVITY, data, now));
        }
    }
    // Unwatched changes are taken too: watching later replays nothing.
    cas_store_snapshot(words);
    // ORed at every scan until supervise publishes and clears it.
    statusByteLatch |= status;
    if (!full)
        return;
    // A failed read leaves the latch, or devclk, unchanged.
    if (int events = fpga_read_reg(FPGA_E1_EVENTS); events >= 0)
        e1EventLatch |= static_cast<uint32_t>(events);
    if (int clock = fpga_read_reg(FPGA_DEVCLK); clock >= 0)
        devclk.store(clock);
}

// True when the next pass is due at once (a new NTP client).
bool supervise()
{
    // Publishes the latches gathered since the last step and restarts them; E1 events of streams
    // with bit 0x20 are dropped, whatever their low part.
    statusByteSnapshot.store(statusByteLatch);
    uint32_t events = e1EventLatch;
    for (int i = 0; i < 8; i++)
        if (e1num[i].load() & 0x20)
            events &= ~(1u << i);
    e1EventSnapshot.store(events);
    statusByteLatch = 0;
    e1EventLatch = 0;
    return supervise_network_children(device_setting(&DeviceSettings::ntpServer));
}

void pass(PassState& st)
{
    // Exited children are handled first, whether or not the FPGA loads.
    if (child_exit_pending())
        child_supervision_service(pollerRunning.load());
    // A failed load or a stop ends the pass with no 1 ms sleep and no count.
    if (!load_fpga())
        return;
    PassReads reads;
    // Status and receive level come from this one batch; the transmit side does its own level
    // read.
    read_pass(reads);
    read_status(st, reads);
    PollerLink* l = pollerLink.load();
    serve_rx_fifo(l, reads);
    serve_tx_fifo(l);
    scan_e1_alarms();
    for (auto& slot : moduleTable)
        if (Module* m = slot.load())
            m->poll();
    if (l) {
        l->tick();
        // A fresh packet goes out at once: no sleep, not counted.
        if (l->popTx())
            return;
        // Only when nothing is pending, so at most one notification per pass.
        if (!l->framePending())
            l->buildNotification();
    }
    // A watched bit A is read in every pass: the full scan alone would miss
    // most line signals (an answer is an 88 ms pulse) and could not time any.
    bool full = st.passCount % CAS_SCAN_PERIOD == 0;
    if (full || cas_watching())
        scan_cas(full);
    // Polled only at full scans, every 128 counted passes.
    if (full)
        pinger_poll();
    pause_ms(1);
    if (++st.passCount > SUPERVISION_PERIOD) {
        supervise();
        st.passCount = 0;
    }
}

void* poller_thread(void*)
{
    // Without the SPI device the thread ends at once with no pinger, and pinger_start fails from
    // then on.
    if (!fpgaSpi.isOpen()) {
        LOG(LOGF_GENERAL, 3, "cannot open /dev/spidev0.2");
        return nullptr;
    }
    pinger_create();
    PassState st;
    // Any exception from a pass ends the thread after logging; the pinger is deleted either way.
    try {
        while (pollerRunning.load())
            pass(st);
    } catch (const std::exception& e) {
        LOG(LOGF_GENERAL, 3, "exception '%s' caught in poller thread", e.what());
    } catch (...) {
        LOG(LOGF_GENERAL, 3, "unknown exception caught in poller thread");
    }
    pinger_delete();
    return nullptr;
}

void save_link_local()
{
    // Cleared first, so a failure leaves nothing for poller_restore_link_local to set.
    linkLocal.saved = false;
    int prefix = 64;
    if (get_link_local_ipv6(&linkLocal.address, "eth0", &prefix)) {
        linkLocal.prefix = prefix;
        linkLocal.saved = true;
        return;
    }
    // None yet: the one the kernel would form from the MAC (EUI-64).
    uint8_t mac[6];
    if (get_if_hwaddr("eth0", mac) < 0)
        return;
    uint8_t* a = linkLocal.address.s6_addr;
    memset(a, 0, 16);
    a[0] = 0xFE;
    a[1] = 0x80;
    // For MAC 00:11:22:33:44:55 this gives fe80::211:22ff:fe33:4455.
    a[8] = mac[0] | 0x02;
    a[9] = mac[1];
    a[10] = mac[2];
    a[11] = 0xFF;
    a[12] = 0xFE;
    a[13] = mac[3];
    a[14] = mac[4];
    a[15] = mac[5];
    linkLocal.prefix = 64;
    linkLocal.saved = true;
}

void read_firmware_revision()
{
    int fd = open(platform_path("/dev/mtdblock0").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        LOG(LOGF_GENERAL, 3, "start_poller(): cannot open /dev/mtdblock0: %s", strerror(errno));
        return;
    }
    // The four bytes at offset 40 are kept raw; the log reads them in host byte order.
    off_t at = lseek(fd, 40, SEEK_SET);
    if (at < 0)
        LOG(LOGF_GENERAL, 3, "start_poller(): lseek error: %s", strerror(errno));
    else if (at != 40)
        LOG(LOGF_GENERAL, 3, "start_poller(): lseek returns %ld (expected %ld)", long(at), 40L);
    else {
        uint8_t bytes[4];
        ssize_t n = read(fd, bytes, sizeof bytes);
        // On an error or short read firmwareRevision keeps its zeros.
        if (n != static_cast<ssize_t>(sizeof bytes))
            LOG(LOGF_GENERAL, 3, "start_poller(): error reading /dev/mtdblock0: %s",
                n < 0 ? strerror(errno) : "short read");
        else {
            memcpy(firmwareRevision, bytes, sizeof bytes);
            uint32_t native;
            memcpy(&native, bytes, sizeof native);
            LOG(LOGF_GENERAL, 6, "firmware revision: %lu", static_cast<unsigned long>(native));
        }
    }
    close(fd);
}

void read_log_settings()
{
    // Stays "circular" when the file or the setting is missing; the last line holding log_type
    // wins, and "option log_type file" gives "file".
    std::string type = "circular";
    if (FILE* f = fopen(platform_path("/etc/config/system").c_str(), "r")) {
        char line[512];
        while (fgets(line, sizeof line, f)) {
            const char* at = strstr(line, "log_type");
            if (!at)
                continue;
            at += strlen("log_type");
            at += strspn(at, " \t");
            type.assign(at, strcspn(at, "\r\n"));
        }
        fclose(f);
    }
    // A log level of 6 with the default type gives "6,circular".
    poller_set_syslog(std::to_string(log_level.load()) + "," + type, type);
}

}  // namespace

void poller_set_link(PollerLink* l) { pollerLink.store(l); }

void poller_set_web_server(void (*start)(), void (*stop)())
{
    web_start.store(start);
    web_stop.store(stop);
}

void poller_set_sleep(void (*sleep_ms)(int)) { sleep_fn.store(sleep_ms ? sleep_ms : default_sleep); }

std::string poller_syslog_spec()
{
    // Locked because the web API's threads read these while the main thread may set them.
    std::lock_guard<std::mutex> lock(syslog_mutex);
    return syslogSpec;
}

std::string poller_syslog_type()
{
    std::lock_guard<std::mutex> lock(syslog_mutex);
    return syslogType;
}

void poller_set_syslog(const std::string& spec, const std::string& type)
{
    std::lock_guard<std::mutex> lock(syslog_mutex);
    syslogSpec = spec;
    syslogType = type;
}

// Link-local address, firmware revision and log settings are read before the thread starts, so the
// thread never writes them.
bool start_poller()
{
    var_table_init();
    save_link_local();
    read_firmware_revision();
    read_log_settings();
    if (install_sigchld_handler() != 0)
        perror("signal");

    // Set again so the thread's loop runs after an earlier stop_poller.
    pollerRunning.store(true);
    pthread_attr_t attr;
    pthread_attr_t* with = &attr;
    // If the attributes cannot be made the thread gets the defaults; if only the stack size fails,
    // the attributes are still used.
    int r = pthread_attr_init(&attr);
    if (r != 0) {
        LOG(LOGF_GENERAL, 3, "pthread_attr_init() error: %d", r);
        with = nullptr;
    } else if ((r = pthread_attr_setstacksize(&attr, 1048576)) != 0)
        LOG(LOGF_GENERAL, 3, "pthread_attr_setstacksize() error: %d", r);
    r = pthread_create(&poller_tid, with, poller_thread, nullptr);
    if (with)
        pthread_attr_destroy(&attr);
    if (r != 0) {
        LOG(LOGF_GENERAL, 3, "cannot create polling thread: error %d", r);
        return false;
    }
    // Set only on success, so stop_poller joins only a thread that exists.
    thread_started = true;
    return true;
}

void stop_poller()
{
    // Cleared first: the thread leaves at the start of its next pass, so the join below ends.
    pollerRunning.store(false);
    if (void (*stop)() = web_stop.load())
        stop();
    if (thread_started) {
        pthread_join(poller_tid, nullptr);
        thread_started = false;
    }
    // After the join no pass can start or supervise children.
    stop_network_children();
    if (poller_restore_link_local() < 0)
        LOG(LOGF_SYSTEM, 3, "cannot set link-local address on eth0: %s", strerror(errno));
}

void poller_reboot()
{
    // The registrations are written before the board goes down.
    regsync_request_save();
    // Also goes through sleep_fn, so tests can shorten it.
    pause_ms(1000);
    run_program("/sbin/reboot", {"reboot"});
}

void finish_alarm_test(void*) { fpga_write_reg(FPGA_RELAY, 0); }

void finish_poe_reset(void*) { i2c_write(POE_CONTROLLER, 20, 0xFF); }

int poller_restore_link_local()
{
    // Nothing saved, or the address set, is 0; EEXIST means eth0 still has it, also 0.
    if (!linkLocal.saved || set_if_addr6("eth0", &linkLocal.address, linkLocal.prefix) == 0)
        return 0;
    return errno == EEXIST ? 0 : -1;
}

void poller_reset_state()
{
    pollerRunning.store(true);
    // RELOAD_ERRORS, not 0, so the next pass configures the FPGA as a fresh start does.
    fpgaStatusErrors.store(RELOAD_ERRORS);
    tdm0_mode.store(1);
    for (auto& w : e1num)
        w.store(0);
    e1AlarmBits.store(0);
    statusByteSnapshot.store(0);
    e1EventSnapshot.store(0);
    devclk.store(0);
    cas_activity_reset();
    statusByteLatch = 0;
    e1EventLatch = 0;
    module_slots_reset();
    fpga_forget_mode_registers();
    poller_alive.store(false);
    standaloneMode.store(false);
}
