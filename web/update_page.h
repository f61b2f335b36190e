// "/update.php": the opkg package manager run for the management page
// ("op": "update", "list_upgradable" or "upgrade" with "pkgs", optionally
// from the repository "repo"), its output streamed while it runs between
// the page's head and its tail.
#pragma once

#include <cstdint>
#include <cstdio>
#include <microhttpd.h>
#include <string>
#include <sys/types.h>
#include <vector>

class ConnectionInfo;

// The body of a streamed command: the head, the command's output line by
// line through filterLine, the tail. Owns the child, its pipe and the
// temporary opkg configuration; the response's free callback deletes it.
class UpdateProcessor {
public:
    // output: the read end of the child's pipe (-1 for none), child: its pid.
    UpdateProcessor(int output, int child, std::string tempConfig);
    UpdateProcessor(const UpdateProcessor&) = delete;
    UpdateProcessor& operator=(const UpdateProcessor&) = delete;
    // Closes the pipe, waits for the child, deletes the temporary file.
    virtual ~UpdateProcessor();

    // Fills buffer with the next bytes of the body from position; the count,
    // or -1 at the end of the body. Blocks while the command runs.
    virtual ssize_t read(uint64_t position, char* buffer, size_t max);
    // Whether a whole line of output (its newline included, when it has
    // one) is shown; it may rewrite the line.
    virtual bool filterLine(std::string& line);

    // The callbacks of a streamed response whose closure is a processor.
    static ssize_t readCallback(void* cls, uint64_t position, char* buffer, size_t max);
    static void freeCallback(void* cls);

protected:
    FILE* pipe = nullptr;
    int child = -1;
    bool end = false;
    uint32_t tailPosition = 0;
    std::string tempConfig;
    std::string pending;   // taken for the body, not yet sent

    // Hands out pending: the count, 0 when nothing is pending.
    size_t takePending(char* buffer, size_t max);
};

// "list_upgradable": each line "name - installed - new" becomes one
// addToListUpgradable call; other lines are not shown.
class ListProcessor : public UpdateProcessor {
public:
    using UpdateProcessor::UpdateProcessor;
    bool filterLine(std::string& line) override;
};

MHD_Result handle_update_request(MHD_Connection* connection, ConnectionInfo& info);

// A copy of the opkg configuration with the first match of the feeds'
// base address in each line replaced by repo, taken literally. Exposed for
// tests.
std::string rewrite_opkg_config(const std::string& text, const std::string& repo);
// Package names as "pkgs" may hold them; false for anything else (an
// option, a shell word).
bool split_package_names(const std::string& text, std::vector<std::string>& names);
