/*
 * Reaches the FPGA's registers over the shared fpgaSpi device. Each access starts with the two
 * address bytes from fpga_address and then makes one SPI transfer. Successful writes to the three
 * mode registers are also kept in atomic slots, so their last values can be read without using the
 * bus. Loading a bit stream pulses the reset device, then opens the register device separately and
 * streams the file to it bit-reversed in 256-byte writes.
 */
#include "board/fpga.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>

#include "core/log.h"
#include "platform/paths.h"

SPIDevice fpgaSpi(FPGA_SPI_DEVICE);

namespace {

// Holds -1 until the first successful write or after fpga_forget_mode_registers; mode_slot maps
// each register to its index.
std::atomic<int> mode_registers[3] = {-1, -1, -1};   // 0x105, 0x109, 0x10A

std::atomic<int>* mode_slot(unsigned reg)
{
    switch (reg) {
    case FPGA_MODE:
        return &mode_registers[0];
    case FPGA_MASTER_CLOCK:
        return &mode_registers[1];
    case FPGA_MASTER_BIT1:
        return &mode_registers[2];
    default:
        return nullptr;
    }
}

}  // namespace

int fpga_write_reg(unsigned reg, int value)
{
    uint8_t tx[3];
    fpga_address(tx, reg, true);
    tx[2] = static_cast<uint8_t>(value);
    if (!fpgaSpi.transfer(3, tx, nullptr)) {
        LOG(LOGF_BOARD, 3, "SPI transfer error: %s", strerror(errno));
        return 0;
    }
    // Caches tx[2], the byte actually sent, so a value of 0x1FF is kept as 0xFF. A failed transfer
    // returns earlier and leaves the previous value.
    if (std::atomic<int>* slot = mode_slot(reg))
        slot->store(tx[2]);
    return 1;
}

int fpga_read_reg(unsigned reg)
{
    uint8_t tx[3] = {}, rx[3] = {};
    fpga_address(tx, reg, false);
    if (!fpgaSpi.transfer(3, tx, rx)) {
        LOG(LOGF_BOARD, 3, "SPI transfer error: %s", strerror(errno));
        return -1;
    }
    // The first two received bytes are clocked in during the address, so the data is in the third.
    return rx[2];
}

int fpga_read_reg16(unsigned reg)
{
    uint8_t tx[4] = {}, rx[4] = {};
    fpga_address(tx, reg, false);
    if (!fpgaSpi.transfer(4, tx, rx)) {
        LOG(LOGF_BOARD, 3, "SPI transfer error: %s", strerror(errno));
        return -1;
    }
    // Example: rx[2] = 0x01 and rx[3] = 0x2C give 300.
    return rx[2] << 8 | rx[3];
}

int fpga_write_fifo(unsigned reg, const uint8_t* data, int n)
{
    // The bound keeps n + 2 inside the stack buffer of FPGA_FIFO_BURST + 2 bytes.
    if (n < 0 || n > FPGA_FIFO_BURST)
        return -1;
    uint8_t tx[FPGA_FIFO_BURST + 2];
    fpga_address(tx, reg, true);
    memcpy(tx + 2, data, static_cast<size_t>(n));
    if (!fpgaSpi.transfer(n + 2, tx, nullptr)) {
        LOG(LOGF_BOARD, 3, "SPI transfer error: %s", strerror(errno));
        return -1;
    }
    return 0;
}

int fpga_read_fifo(unsigned reg, uint8_t* out, int n)
{
    if (n < 0 || n > FPGA_FIFO_BURST)
        return -1;
    // Tx is zeroed so that only zeros are clocked out after the address while the FIFO is read.
    uint8_t tx[FPGA_FIFO_BURST + 2] = {}, rx[FPGA_FIFO_BURST + 2];
    fpga_address(tx, reg, false);
    if (!fpgaSpi.transfer(n + 2, tx, rx)) {
        LOG(LOGF_BOARD, 3, "SPI transfer error: %s", strerror(errno));
        return -1;
    }
    memcpy(out, rx + 2, static_cast<size_t>(n));
    return 0;
}

int fpga_read_cas_bits(uint8_t* out)
{
    // Out receives the whole burst, including the address bytes, so it must hold FPGA_CAS_BURST
    // bytes.
    uint8_t tx[FPGA_CAS_BURST] = {};
    fpga_address(tx, FPGA_CAS_A, false);
    if (!fpgaSpi.transfer(FPGA_CAS_BURST, tx, out)) {
        LOG(LOGF_BOARD, 3, "SPI transfer error: %s", strerror(errno));
        return -1;
    }
    return 0;
}

int fpga_mode_register(unsigned reg)
{
    std::atomic<int>* slot = mode_slot(reg);
    return slot ? slot->load() : -1;
}

void fpga_forget_mode_registers()
{
    for (auto& r : mode_registers)
        r.store(-1);
}

void resetFPGA()
{
    std::unique_ptr<SpiPort> reset = spi_open(FPGA_RESET_DEVICE, O_WRONLY);
    if (!reset)
        return;
    // The transfer itself is the pulse; its four bytes mean nothing.
    int filler = 0;
    reset->write(&filler, sizeof filler);
}

int loadFPGA(const std::string& file, std::string& err)
{
    FILE* in = fopen(platform_path(file).c_str(), "rb");
    if (!in) {
        err = strerror(errno);
        return -1;
    }
    // The FPGA takes each byte least significant bit first.
    uint8_t reversed[256];
    // Example: 0x01 becomes 0x80, and 0x06 (bits 1 and 2) becomes 0x60.
    for (int b = 0; b < 256; b++) {
        int r = 0;
        for (int bit = 0; bit < 8; bit++)
            if (b & (1 << bit))
                r |= 0x80 >> bit;
        reversed[b] = static_cast<uint8_t>(r);
    }
    resetFPGA();
    std::unique_ptr<SpiPort> dev = spi_open(FPGA_SPI_DEVICE, O_WRONLY);
    if (!dev) {
        err = "error opening /dev/spidev0.2";
        fclose(in);
        return -1;
    }
    uint8_t chunk[256];
    size_t filled = 0;
    int c;
    while ((c = getc(in)) != EOF) {
        chunk[filled++] = reversed[c];
        // A full chunk goes out at once and the remainder after the loop, so a 600-byte file is
        // sent as 256, 256 and 88 bytes.
        if (filled == sizeof chunk) {
            dev->write(chunk, filled);
            filled = 0;
        }
    }
    if (filled)
        dev->write(chunk, filled);
    dev.reset();
    fclose(in);
    return 0;
}
