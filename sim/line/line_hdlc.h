// HDLC over one timeslot as the media processor carries it: the frames its
// connection sends, gathered from the daemon's SYNCDAT/SYNCEOF segments (the
// first begins with the 4-byte frame header); the pieces a frame towards it
// is cut into, header first; the faults set on it and its counters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

class LineHdlc {
public:
    static constexpr size_t HEADER = 4;
    static constexpr uint8_t GOOD_HEADER = 5;
    static constexpr size_t MAX_FRAME = 8192;   // longer frames are refused either way
    static constexpr size_t MAX_PIECE = 247;    // data bytes of one indication

    LineHdlc();

    // One segment from the daemon. Returns the status to answer with (-1:
    // none); a frame it completes is moved into frame and done set.
    int segment(const uint8_t* data, size_t length, bool last, std::vector<uint8_t>& frame, bool& done);
    // A frame arriving towards the daemon: its pieces, header included, after
    // the faults; none when the frame is lost on the way.
    std::vector<std::vector<uint8_t>> arriving(const std::vector<uint8_t>& frame);
    // The frame reached the daemon's connection, or found none to take it.
    void delivered(size_t length);
    void undeliverable();
    bool cut() const { return cut_; }

    // "no-answer", "error" (status), "drop", "bad-header", "oversize"
    // (length: the bytes the daemon gathers, header included), "cut" (true or
    // false); count frames (segments for the first two), -1 for ever.
    void setFault(const std::string& kind, int count, int status, size_t length);
    void clearFaults();
    // The sizes the pieces of an arriving frame take in turn; empty: the
    // largest each time.
    void setPieces(std::vector<size_t> sizes);
    // txMsg, txBytes, txLenErr, rxMsg, rxBytes, dropped, rxLenErr, crcErr.
    void counters(uint32_t out[8]) const;
    nlohmann::json state() const;

private:
    struct Fault {
        int count = 0;   // frames (or segments) it still hits, -1 for ever
        int status = 0;
        size_t length = 0;
        bool hits();
    };

    std::vector<uint8_t> partial_;
    bool gathering_ = false;    // a frame's first segment came, its last not yet
    bool discarding_ = false;   // a refused segment: the rest of its frame goes too
    Fault noAnswer_, error_, drop_, badHeader_, oversize_;
    bool cut_ = false;
    std::vector<size_t> pieces_;
    size_t pieceIndex_ = 0;
    uint32_t txMsg_ = 0, txBytes_ = 0, txLenErr_ = 0, rxMsg_ = 0, rxBytes_ = 0, dropped_ = 0, rxLenErr_ = 0,
             crcErr_ = 0;
};

// The pieces a frame towards the daemon is cut into unless a test sets others.
std::vector<size_t> line_hdlc_varied_pieces();
