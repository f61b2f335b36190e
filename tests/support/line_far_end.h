// The far end of a timeslot the line model wired to "ext:<socket>", for C++
// tests: it plays the far exchange or the phone. command() sends one command
// and returns its answer; the events that arrive meanwhile (what the daemon's
// side sends: "cas", "line-signal", "frame", "tone", "tone-off", "cid",
// "connection", "loopback") are kept for waitEvent(). The README's simulator
// section lists the commands and events.
#pragma once

#include <cerrno>
#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "support/unix_socket.h"

class LineFarEnd {
public:
    using json = nlohmann::json;

    // Connects to the socket the model listens on (it may still be coming up).
    explicit LineFarEnd(const std::string& path) : fd_(connect_to(path))
    {
        if (fd_ < 0)
            throw std::runtime_error("no far-end socket at " + path);
    }
    ~LineFarEnd()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    LineFarEnd(const LineFarEnd&) = delete;
    LineFarEnd& operator=(const LineFarEnd&) = delete;

    // One command; its answer ({"ok": true, ...} or {"ok": false, "error": ...}).
    json command(const json& c, int timeoutMs = 3000)
    {
        std::string text = c.dump() + "\n";
        if (::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size()))
            throw std::runtime_error("far end: cannot send");
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            std::optional<json> line = next(until);
            if (!line)
                throw std::runtime_error("far end: no answer to " + c.dump());
            if (line->contains("event"))
                events_.push_back(std::move(*line));
            else
                return *line;
        }
    }
    bool ok(const json& c) { return command(c).value("ok", false); }

    // The first event kept or arriving within timeoutMs that matches; it is
    // taken, with the events before it left for later calls.
    std::optional<json> waitEvent(const std::function<bool(const json&)>& match, int timeoutMs = 3000)
    {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            for (auto it = events_.begin(); it != events_.end(); ++it)
                if (match(*it)) {
                    json e = std::move(*it);
                    events_.erase(it);
                    return e;
                }
            std::optional<json> line = next(until);
            if (!line)
                return std::nullopt;
            events_.push_back(std::move(*line));
        }
    }
    std::optional<json> waitEvent(const std::string& kind, int timeoutMs = 3000)
    {
        return waitEvent([&kind](const json& e) { return e.value("event", "") == kind; }, timeoutMs);
    }
    // The events kept so far, oldest first.
    std::deque<json>& events() { return events_; }

    // The far end's side of the line.
    bool cas(int abcd) { return ok({{"cmd", "cas"}, {"abcd", abcd}}); }
    bool pulse(int value, int lengthMs) { return ok({{"cmd", "pulse"}, {"value", value}, {"length_ms", lengthMs}}); }
    bool frame(const std::string& hex) { return ok({{"cmd", "frame"}, {"hex", hex}}); }
    // A signal of a detector's set ("dtmf", "r2-forward", "r2-backward",
    // "mf"): onMs 0 sounds until toneOff().
    bool signal(const std::string& set, int code, int onMs, int offMs = 0)
    {
        return ok({{"cmd", "tone"}, {"signal", set}, {"code", code}, {"on_ms", onMs}, {"off_ms", offMs}});
    }
    bool tone(int freq1, int freq2, int onMs, int offMs = 0, int repeats = 0)
    {
        return ok({{"cmd", "tone"},
                   {"freq1", freq1},
                   {"freq2", freq2},
                   {"on_ms", onMs},
                   {"off_ms", offMs},
                   {"repeats", repeats}});
    }
    bool toneOff() { return ok({{"cmd", "tone-off"}}); }
    bool detect(int id) { return ok({{"cmd", "detect"}, {"id", id}}); }
    bool callProgress(int event) { return ok({{"cmd", "call-progress"}, {"event", event}}); }
    bool callerId(const std::string& number, const std::string& name = "")
    {
        return ok({{"cmd", "cid"}, {"number", number}, {"name", name}});
    }

private:
    // The next line, or nothing by until.
    std::optional<json> next(std::chrono::steady_clock::time_point until)
    {
        for (;;) {
            size_t eol = in_.find('\n');
            if (eol != std::string::npos) {
                std::string line = in_.substr(0, eol);
                in_.erase(0, eol + 1);
                return json::parse(line);
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return std::nullopt;
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0)
                continue;
            char chunk[4096];
            ssize_t n = read(fd_, chunk, sizeof chunk);
            if (n <= 0)
                throw std::runtime_error("far end: the line model closed the socket");
            in_.append(chunk, static_cast<size_t>(n));
        }
    }

    int fd_;
    std::string in_;
    std::deque<json> events_;
};
