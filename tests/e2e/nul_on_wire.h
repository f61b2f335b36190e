// libpri and libss7 take a name as a C string, so a far end whose name holds
// a NUL hands the library the name with a stand-in byte there and puts the
// NUL back into the frame the library wrote.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>

class NulOnWire {
public:
    // The name to give the library for text.
    std::string take(const std::string& text)
    {
        wire = text;
        sent = text;
        std::replace(sent.begin(), sent.end(), '\0', STAND_IN);
        return sent;
    }

    // Puts the NULs back where the name is in the frame.
    void restore(uint8_t* frame, size_t size) const
    {
        if (sent == wire)
            return;
        std::string text(reinterpret_cast<char*>(frame), size);
        size_t at = text.find(sent);
        if (at != std::string::npos)
            std::copy(wire.begin(), wire.end(), frame + at);
    }

private:
    static constexpr char STAND_IN = '\x1a';
    std::string sent, wire;
};
