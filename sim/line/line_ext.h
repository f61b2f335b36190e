// The socket of an "ext:" far end: a stream socket the line model listens
// on, taking one test client at a time; JSON lines both ways (the model's
// events and answers out, the test's commands in). Events that happen while
// no client is connected wait for the next one, up to a bound. Used on the
// line model's thread only.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

class LineExtSocket {
public:
    static constexpr size_t BACKLOG = 4096;   // events kept for a client to come
    static constexpr size_t MAX_LINE = 1 << 20;

    // Binds and listens at path; throws std::runtime_error when it cannot.
    explicit LineExtSocket(std::string path);
    ~LineExtSocket();
    LineExtSocket(const LineExtSocket&) = delete;
    LineExtSocket& operator=(const LineExtSocket&) = delete;

    const std::string& path() const { return path_; }
    bool connected() const { return client_ >= 0; }

    // One line out; kept while no client takes it.
    void send(const nlohmann::json& line);
    // The descriptors to poll and what for.
    void pollSet(std::vector<struct pollfd>& fds) const;
    // After poll: accepts, reads and writes; the complete lines the client sent.
    std::vector<std::string> service(const std::vector<struct pollfd>& fds);

private:
    void drop();
    void flush();

    std::string path_;
    unsigned long inode_ = 0;   // of the socket file it made
    int listen_ = -1;
    int client_ = -1;
    std::string in_, out_;
    std::deque<std::string> backlog_;   // lines waiting for a client
};
