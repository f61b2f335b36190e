// A simulated board with its line model, in process: the media processor
// behind the daemon's control socket (MspSimFixture, the test's thread as the
// main thread), the FPGA behind the SPI seam (its opener installed, so code
// that opens the FPGA from now on reaches it; the board library's fpgaSpi
// must be closed first when an earlier test opened it), and the line model
// wiring their timeslots. A test plays the daemon with the raw commands
// below, or runs channels on it (passIndicationsTo(msp_process_indication)
// makes the indications channel events again); every indication the
// daemon's side gets is kept with the simulator clock's time of its arrival.
#pragma once

#include <chrono>
#include <cstdint>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "msp/wire/function_codes.h"
#include "platform/spi_device.h"
#include "sim/fpga/fpga_simulator.h"
#include "sim/line/line_model.h"
#include "support/msp_sim_fixture.h"

class LineSimFixture : public MspSimFixture {
public:
    struct Indication {
        uint16_t fc = 0;
        uint16_t channelId = 0;
        std::vector<uint8_t> params;   // after the 8-byte header, as long as the length byte says
        int64_t arrivedUs = 0;         // the simulator's clock
        uint16_t w(size_t offset) const
        {
            return offset + 2 <= params.size() ? msp_get_u16(params.data(), offset) : 0;
        }
        uint32_t d(size_t offset) const { return w(offset) | static_cast<uint32_t>(w(offset + 2)) << 16; }
    };

    explicit LineSimFixture(const std::string& wiring = "", int window_ms = 1000) : MspSimFixture(window_ms)
    {
        self() = this;
        msp_set_indication_handler(&LineSimFixture::collect);
        fpga = std::make_unique<FpgaSimulator>();
        fpga->setConfigured(true);
        spi_set_opener(fpga->opener());
        port = fpga->open(FpgaSimulator::REGISTER_DEVICE, O_RDWR);
        model = std::make_unique<LineModel>(wiring);
        model->attach(*sim, fpga.get());
        model->start();
    }
    ~LineSimFixture()
    {
        model.reset();
        port.reset();
        spi_set_opener(nullptr);
        msp_set_indication_handler(nullptr);
        self() = nullptr;
    }

    // Indications go on to handler once kept (the daemon's own, for channels).
    void passIndicationsTo(MspIndicationHandler handler) { next_ = handler; }

    // A control request to the line model, as on the control socket.
    nlohmann::json line(const nlohmann::json& request) { return model->control_request(request); }
    void wire(const std::string& table) { line({{"cmd", "wire"}, {"table", table}}); }
    int64_t now() { return sim->clock().nowUs(); }
    uint32_t ticks(int64_t us) { return sim->clock().ticks(us); }

    // ---- the daemon's side ----
    // DEV_PassThru's result.
    int send(uint16_t channelId, MspMessage m)
    {
        uint8_t response[256];
        int length = sizeof response;
        return DEV_PassThru(channelId, m.data(), m.size(), response, &length);
    }
    // A connection on a timeslot (SUPVSR_CREATE_CHANNEL), and for a voice or
    // tone-engine one its signalling mode, as createConnection sends them:
    // its channelId, -1 refused.
    int connect(int ts, int type = 2, int signalingMode = 1)
    {
        MspMessage m(MSP_CLASS_COMMAND, MSP_TYPE_DEVICE, FC_SUPVSR_CREATE_CHANNEL, 4);
        m.u16(8, static_cast<uint16_t>(type)).u16(10, static_cast<uint16_t>(ts));
        uint8_t response[256];
        int length = sizeof response;
        if (DEV_PassThru(MSP_DEVICE_CHANNEL_ID, m.data(), m.size(), response, &length) != 0)
            return -1;
        int id = msp_get_u16(response, 10);
        if ((type == 2 || type == 17) && word(id, FC_SIGNALING_ENABLE, signalingMode) != 0)
            return -1;
        return id;
    }
    int disconnect(int channelId)
    {
        MspMessage m(MSP_CLASS_COMMAND, MSP_TYPE_DEVICE, FC_SUPVSR_DESTROY_CHANNEL, 2);
        m.u16(8, static_cast<uint16_t>(channelId));
        return send(MSP_DEVICE_CHANNEL_ID, m);
    }
    // A command of one word at w8 (SET_TDM_SIGNALING takes the ABCD twice over).
    int word(int channelId, uint16_t fc, int value)
    {
        MspMessage m(MSP_CLASS_COMMAND, MSP_TYPE_CHANNEL, fc, fc == FC_TONECTRL || fc == FC_CNRTYCODE ? 10 : 2);
        m.u16(8, static_cast<uint16_t>(value));
        return send(static_cast<uint16_t>(channelId), m);
    }
    int setCas(int channelId, int abcd) { return word(channelId, FC_SET_TDM_SIGNALING, (abcd & 0xF) * 0x11); }
    int monitor(int ts, bool on, int idle)
    {
        MspMessage m(MSP_CLASS_COMMAND, MSP_TYPE_DEVICE, FC_MONITOR_TDM_SIGNALING, 4);
        m.u16(8, static_cast<uint16_t>(on ? 0x25 | idle << 8 : 0x24)).u16(10, static_cast<uint16_t>(ts));
        return send(MSP_DEVICE_CHANNEL_ID, m);
    }
    int tone(int channelId, int control, int onMs, int offMs, int freq1, int freq2 = 0, int level = 100)
    {
        MspMessage m(MSP_CLASS_COMMAND, MSP_TYPE_CHANNEL, FC_TONEGEN, 32);
        m.u16(8, static_cast<uint16_t>(control)).u16(24, static_cast<uint16_t>(freq1));
        m.u16(26, static_cast<uint16_t>(level)).u16(28, static_cast<uint16_t>(freq2));
        m.u16(30, static_cast<uint16_t>(level)).u16(32, static_cast<uint16_t>(onMs));
        m.u16(34, static_cast<uint16_t>(offMs));
        return send(static_cast<uint16_t>(channelId), m);
    }
    int toneOff(int channelId) { return word(channelId, FC_TONEOFF, 0); }
    // The MF detectors' mask, as enableSignalDetection sends it.
    int signalDetection(int channelId, int mask) { return word(channelId, FC_SIGDET, mask << 11); }
    // One HDLC frame, in the segments the daemon sends: the first with the
    // header word 5 and up to 240 bytes, later ones up to 244.
    int sendFrame(int channelId, const std::vector<uint8_t>& frame)
    {
        size_t sent = 0;
        bool first = true;
        do {
            size_t n = std::min(frame.size() - sent, first ? size_t{240} : size_t{244});
            bool last = sent + n == frame.size();
            size_t header = first ? 12 : 8;
            MspMessage m(MSP_CLASS_COMMAND, MSP_TYPE_CHANNEL, last ? FC_SYNCEOF : FC_SYNCDAT, header - 8 + n);
            if (first)
                m.u16(8, 5);
            m.bytes(header, frame.data() + sent, n);
            if (int r = send(static_cast<uint16_t>(channelId), m); r != 0)
                return r;
            sent += n;
            first = false;
        } while (sent < frame.size());
        return 0;
    }
    // The FPGA line signal, the bytes sendLineSignal writes.
    bool lineSignal(int ts, int lengthMs, int value)
    {
        uint8_t bytes[3] = {0x82, static_cast<uint8_t>(ts), static_cast<uint8_t>(value << 4 | (lengthMs + 4) / 8)};
        return port->transfer(3, bytes, nullptr);
    }

    // ---- what it received ----
    std::vector<Indication> of(uint16_t fc, int channelId = -1) const
    {
        std::vector<Indication> out;
        for (const auto& i : received)
            if (i.fc == fc && (channelId < 0 || i.channelId == channelId))
                out.push_back(i);
        return out;
    }
    // Serves the control socket until n indications of fc (for channelId) came.
    bool waitFor(uint16_t fc, int channelId, size_t n, int ms = 3000)
    {
        return pump([&] { return of(fc, channelId).size() >= n; }, ms);
    }

    std::unique_ptr<FpgaSimulator> fpga;
    std::unique_ptr<SpiPort> port;
    std::unique_ptr<LineModel> model;
    std::vector<Indication> received;

private:
    static LineSimFixture*& self()
    {
        static LineSimFixture* current = nullptr;
        return current;
    }
    static void collect(const uint8_t* m, int length, uint16_t channelId)
    {
        LineSimFixture* f = self();
        if (!f || length < static_cast<int>(MSP_HEADER_SIZE))
            return;
        int used = std::min<int>(m[0], length);
        Indication i;
        i.fc = msp_message_fc(m);
        i.channelId = channelId;
        if (used > static_cast<int>(MSP_HEADER_SIZE))
            i.params.assign(m + MSP_HEADER_SIZE, m + used);
        i.arrivedUs = f->now();
        f->received.push_back(std::move(i));
        if (f->next_)
            f->next_(m, length, channelId);
    }
    MspIndicationHandler next_ = nullptr;
};
