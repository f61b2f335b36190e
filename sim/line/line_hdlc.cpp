/*
 * Models a timeslot's HDLC link with fault injection. segment gathers the daemon's outgoing
 * segments into frames, stripping the header of each frame's first segment. arriving puts a
 * GOOD_HEADER before an incoming frame and splits it into pieces of the cycling pieces_ sizes.
 * Every outcome is counted for counters and state. Each Fault fires on its next count uses, or
 * without end when count is negative.
 */
#include "sim/line/line_hdlc.h"

#include <algorithm>
#include <stdexcept>

namespace {

// A header whose first byte is not the good one, for the bad-header fault.
constexpr uint8_t BAD_HEADER = 0x0F;
constexpr uint8_t OVERSIZE_FILL = 0x7E;
constexpr uint16_t DEFAULT_ERROR_STATUS = 0x0001;

}  // namespace

std::vector<size_t> line_hdlc_varied_pieces()
{
    // A first piece of one byte splits the header; the others fall anywhere.
    return {1, 247, 100, 3, 244, 60, 247, 17};
}

LineHdlc::LineHdlc() : pieces_(line_hdlc_varied_pieces()) {}

// A count of 0 is off, a positive count is used up one per hit, and a negative count never runs
// out.
bool LineHdlc::Fault::hits()
{
    if (count == 0)
        return false;
    if (count > 0)
        count--;
    return true;
}

int LineHdlc::segment(const uint8_t* data, size_t length, bool last, std::vector<uint8_t>& frame, bool& done)
{
    done = false;
    // A segment is first when no frame is being gathered or skipped; only that one carries the
    // HEADER bytes.
    bool first = !gathering_ && !discarding_;
    // A refused segment takes the frame it belongs to with it.
    int refused = noAnswer_.hits() ? -1 : error_.hits() ? error_.status : 0;
    if (refused != 0) {
        partial_.clear();
        gathering_ = false;
        // discarding_ stays set until the segment marked last, so the rest of the refused frame is
        // skipped quietly.
        discarding_ = !last;
        return refused;
    }
    if (discarding_) {
        discarding_ = !last;
        return 0;
    }
    if (first) {
        if (length < HEADER) {
            txLenErr_++;
            discarding_ = !last;
            return 0;
        }
        data += HEADER;
        length -= HEADER;
        gathering_ = true;
    }
    partial_.insert(partial_.end(), data, data + length);
    if (partial_.size() > MAX_FRAME) {
        txLenErr_++;
        partial_.clear();
        gathering_ = false;
        discarding_ = !last;
        return 0;
    }
    if (!last)
        return 0;
    gathering_ = false;
    txMsg_++;
    txBytes_ += static_cast<uint32_t>(partial_.size());
    frame.swap(partial_);
    partial_.clear();
    // Under cut the frame is still counted and handed back, but done stays false.
    done = !cut_;
    return 0;
}

std::vector<std::vector<uint8_t>> LineHdlc::arriving(const std::vector<uint8_t>& frame)
{
    std::vector<std::vector<uint8_t>> out;
    if (cut_)
        return out;
    if (frame.size() > MAX_FRAME) {
        rxLenErr_++;
        return out;
    }
    if (drop_.hits()) {
        crcErr_++;
        return out;
    }
    std::vector<uint8_t> bytes(HEADER + frame.size(), 0);
    bytes[0] = GOOD_HEADER;
    std::copy(frame.begin(), frame.end(), bytes.begin() + HEADER);
    if (badHeader_.hits())
        bytes[0] = BAD_HEADER;
    size_t grow = oversize_.length;
    // oversize only pads up to its length with fill bytes. A length no greater than the buffer
    // uses up the hit without changing anything.
    if (oversize_.hits() && grow > bytes.size())
        bytes.resize(grow, OVERSIZE_FILL);
    for (size_t at = 0; at < bytes.size();) {
        size_t size = MAX_PIECE;
        if (!pieces_.empty())
            size = std::clamp<size_t>(pieces_[pieceIndex_++ % pieces_.size()], 1, MAX_PIECE);
        size = std::min(size, bytes.size() - at);
        out.emplace_back(bytes.begin() + static_cast<long>(at), bytes.begin() + static_cast<long>(at + size));
        at += size;
    }
    return out;
}

void LineHdlc::delivered(size_t length)
{
    rxMsg_++;
    rxBytes_ += static_cast<uint32_t>(length);
}

void LineHdlc::undeliverable() { dropped_++; }

void LineHdlc::setFault(const std::string& kind, int count, int status, size_t length)
{
    Fault f;
    f.count = count;
    f.status = status;
    f.length = length;
    if (kind == "no-answer") {
        noAnswer_ = f;
    } else if (kind == "error") {
        // An error fault with status 0 would read as no refusal in segment, so it gets
        // DEFAULT_ERROR_STATUS.
        if (f.status == 0)
            f.status = DEFAULT_ERROR_STATUS;
        error_ = f;
    } else if (kind == "drop") {
        drop_ = f;
    } else if (kind == "bad-header") {
        badHeader_ = f;
    } else if (kind == "oversize") {
        oversize_ = f;
    } else if (kind == "cut") {
        // cut is a switch, not a counted fault: any nonzero count turns it on.
        cut_ = count != 0;
    } else {
        throw std::invalid_argument("unknown HDLC fault: " + kind);
    }
}

void LineHdlc::clearFaults()
{
    noAnswer_ = error_ = drop_ = badHeader_ = oversize_ = Fault{};
    cut_ = false;
}

void LineHdlc::setPieces(std::vector<size_t> sizes)
{
    pieces_ = std::move(sizes);
    pieceIndex_ = 0;
}

void LineHdlc::counters(uint32_t out[8]) const
{
    const uint32_t all[8] = {txMsg_, txBytes_, txLenErr_, rxMsg_, rxBytes_, dropped_, rxLenErr_, crcErr_};
    std::copy(all, all + 8, out);
}

nlohmann::json LineHdlc::state() const
{
    return {{"txMsg", txMsg_},     {"txBytes", txBytes_}, {"txLenErr", txLenErr_}, {"rxMsg", rxMsg_},
            {"rxBytes", rxBytes_}, {"dropped", dropped_}, {"rxLenErr", rxLenErr_}, {"crcErr", crcErr_},
            {"cut", cut_},         {"gathering", partial_.size()}};
}
