/*
 * Filters and routes log messages: vlog drops a message whose family is outside log_family_mask or
 * whose level exceeds log_level, then sends the formatted text to the test sink when one is set,
 * otherwise to syslog. log_safe_text escapes and bounds peer text before it goes into a message.
 */
#include "core/log.h"

#include <atomic>
#include <cstdio>
#include <syslog.h>

uint32_t log_family_mask = 0xFFFFFFFFu;
std::atomic<int> log_level{LOG_NOTICE};

namespace {
std::atomic<log_sink_t> sink{nullptr};

// platform/ logs through its seam; whatever links this log hears it too.
[[maybe_unused]] const bool platform_log_installed = (platform_log_set_writer(vlog), true);
}  // namespace

void log_set_sink(log_sink_t s) { sink.store(s); }

void vlog(uint32_t family, int level, const char* fmt, va_list ap)
{
    // Lower syslog numbers are more severe: with log_level at LOG_NOTICE (5), a LOG_DEBUG (7)
    // message returns here and a LOG_ERR (3) one passes.
    if (!(family & log_family_mask) || log_level.load(std::memory_order_relaxed) < level)
        return;
    if (log_sink_t s = sink.load()) {
        // A sink sees at most 2047 characters; ap is consumed on one path only, either by
        // vsnprintf or by vsyslog.
        char text[2048];
        vsnprintf(text, sizeof text, fmt, ap);
        s(level, text);
        return;
    }
    vsyslog(level, fmt, ap);
}

void log(uint32_t family, int level, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vlog(family, level, fmt, ap);
    va_end(ap);
}

std::string log_safe_text(std::string_view text, size_t limit)
{
    auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    std::string out;
    char escaped[12];
    for (size_t i = 0; i < text.size();) {
        unsigned char c = byte(i);
        size_t len = 1;
        std::string_view unit;
        if (c < 0x20 || c == 0x7F) {
            const char* name = c == '\n' ? "\\n" : c == '\r' ? "\\r" : c == '\t' ? "\\t" : nullptr;
            unit = name ? name : std::string_view(escaped, size_t(snprintf(escaped, sizeof escaped, "\\x%02x", c)));
        } else if (c == 0xC2 && i + 1 < text.size() && (byte(i + 1) & 0xE0) == 0x80) {
            // U+0080 to U+009F: the C1 controls, CSI among them.
            len = 2;
            unit = std::string_view(escaped, size_t(snprintf(escaped, sizeof escaped, "\\xc2\\x%02x", byte(i + 1))));
        } else {
            if (c >= 0xC0)
                while (len < 4 && i + len < text.size() && (byte(i + len) & 0xC0) == 0x80)
                    len++;
            unit = text.substr(i, len);
        }
        // The check comes before appending, so no unit is split and the length mark may run past
        // limit: 100 'x' bytes at limit 64 give 64 'x' followed by "...[100 bytes]".
        if (out.size() + unit.size() > limit) {
            out += "...[" + std::to_string(text.size()) + " bytes]";
            break;
        }
        out += unit;
        i += len;
    }
    return out;
}

void log_open() { openlog("linegw", LOG_PID | LOG_PERROR, LOG_DAEMON); }

void log_close() { closelog(); }
