// The serial module's driver (R232, R422 and R485 modules alike): bridges the
// module's serial line to one TCP connection, either as a server taking one
// client at a time or as a client of a host it looks up with c-ares. It runs
// on the poller thread, one pass per poll; every timer counts passes. The
// port's channel configures it from the main thread.
#pragma once

#include <ares.h>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <sys/socket.h>

#include "board/module.h"
#include "board/port_led.h"
#include "core/json_value.h"

enum R232State : int {
    R232_INITIAL = 0,
    R232_LISTEN = 1,
    R232_RESOLVING = 2,
    R232_CONNECTING = 3,
    R232_CONNECTED = 4,
    R232_ERROR = 5,
};

// A resolved address (4 or 16 bytes of family AF_INET or AF_INET6) as a
// zero-filled record without its port.
sockaddr_storage makeSocketAddress(int family, const void* address);
// IPv4 before IPv6, then the address bytes in order.
bool socketAddressLess(const sockaddr_storage& a, const sockaddr_storage& b);
struct SocketAddressOrder {
    bool operator()(const sockaddr_storage& a, const sockaddr_storage& b) const { return socketAddressLess(a, b); }
};

class R232 : public Module {
public:
    static constexpr int DEFAULT_PORT = 12912;
    static constexpr int RETRY_PASSES = 30000;      // after a client failure
    static constexpr int BLINK_PASSES = 300;        // an LED blinks this long after a transfer
    static constexpr int FIFO_SIZE = 511;           // each way, in the module
    static constexpr size_t READ_STOP = 1300;       // a fuller buffer leaves the module's bytes in it
    static constexpr size_t SEND_AT_ONCE = 1200;    // a fuller buffer goes out at the next pass
    // A lookup that answered waits this long for the other family's before
    // the client connects (IPv4 first when both come in time).
    static constexpr int LOOKUP_WAIT_PASSES = 850;

    // Window registers of a serial module.
    static constexpr unsigned REG_FIFO = 2;
    static constexpr unsigned REG_IN_COUNT = 5;    // 16 bits: received bytes waiting (low 9 bits)
    static constexpr unsigned REG_OUT_COUNT = 6;   // 16 bits: bytes queued for the line (low 9 bits)
    static constexpr unsigned REG_MODE = 7;
    static constexpr unsigned REG_SPEED = 8;
    static constexpr unsigned REG_14 = 14;

    explicit R232(int slot);
    ~R232() override;

    static const char* stateName(int state);

    // Nothing to restart: the bridge follows its channel's settings.
    void restart() override {}
    // One pass; no indirect transactions.
    void poll() override;

    // From the port's channel; each call and each pass exclude one another.
    // The line mode bit 0, the 3-bit line mode field, the speed code and
    // "flags" bit 25, into registers 7, 8 and 14.
    void setLine(int modeBit0, int modeField, int speedCode, int bit25);
    void configure(bool server, const std::string& host, int port, int keepalive, int txTimeout);
    // passes: the inactivity time-out; 0 turns the supervision off.
    void setInactivityPeriod(int passes);
    // {"callee", "caller", "state"}, replacing what out held.
    void getStatus(JsonValue& out);

    // What the bridge does now, for tests.
    int getState();
    size_t buffered();

private:
    void setState(int next);
    bool openListener();
    void startLookup();
    void cancelLookups();
    void onResolved(int status, hostent* host);
    void connect();
    void driveResolver();
    void acceptClient();
    void completeConnect();
    void serveConnection();
    // False after a write failure that ends the connection.
    bool writeBuffer(int nextCountdown);
    void endConnection();
    void closeConnection();
    void readSerial();
    void sendBuffer();
    void applyKeepalive(int fd, bool switchOff) const;
    void statusLocked(JsonValue& out) const;
    void publishStatus() const;

    static void hostCallback(void* self, int status, int timeouts, hostent* host);

    // Order matters: the LEDs go off last, after the plain LED and the resolver.
    PortLed green;    // connected; blinks on data towards the network
    PortLed yellow;   // listening; blinks on data towards the serial line
    int state = R232_INITIAL;
    int retryCountdown = 0;
    int listenSocket = -1;
    int connectionSocket = -1;
    bool serverMode = false;
    std::string host;
    int port = DEFAULT_PORT;
    std::set<sockaddr_storage, SocketAddressOrder> addresses;   // still to try, in order
    int lookupFailures = 0;
    int lookupsPending = 0;
    int lookupWait = 0;
    bool numericHost = false;   // an address: the other family's lookup adds nothing
    ares_channel resolver = nullptr;
    bool resolverReady = false;
    int greenBlink = 0;
    int yellowBlink = 0;
    int inactivityCountdown = 0;
    int inactivityPeriod = 0;
    int keepalive = 0;
    int txTimeout = 0;
    std::string buffer;   // from the serial line, not yet sent
    int txCountdown = 0;
    std::string caller;   // "address:service" of our end
    std::string callee;   // and of the far end
    // Every member above is guarded by Module::requestMutex, held for the
    // whole of each pass and of each call from the channel.
};
