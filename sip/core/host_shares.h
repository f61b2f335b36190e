// What each host on the network holds of a stack's transactions: those of
// its requests and those sent on their behalf. Past a budget that all hosts
// share, a host holding more than its share gets no more: one host sending
// requests it never finishes must not take the process's memory, while the
// others keep registering and calling.
#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>

namespace sipcore {

// Used by the stack thread only. Hosts are keyed as StreamBudget::peerKey.
class HostShares {
public:
    explicit HostShares(size_t budget) : budget(budget) {}

    void charge(const std::string& host) { ++held[host], ++total; }
    void release(const std::string& host);
    // Whether host may not start more: the budget is passed and it holds
    // at least its share of it (the budget divided among the hosts holding
    // any). A host under its share is never refused.
    bool overShare(const std::string& host) const;
    size_t holds(const std::string& host) const;
    size_t heldInAll() const { return total; }

private:
    size_t budget;  // 0: no bound
    size_t total = 0;
    std::unordered_map<std::string, size_t> held;
};

}  // namespace sipcore
