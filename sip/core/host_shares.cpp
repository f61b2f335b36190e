/*
 * Counts each host's transactions and their total. release undoes one charge and erases a host
 * whose count reaches zero. overShare compares a host's count with the budget split evenly over
 * the hosts holding any.
 */
#include "sip/core/host_shares.h"

namespace sipcore {

void HostShares::release(const std::string& host)
{
    auto it = held.find(host);
    if (it == held.end())
        return;
    if (--it->second == 0)
        held.erase(it);
    --total;
}

bool HostShares::overShare(const std::string& host) const
{
    if (budget == 0 || total < budget)
        return false;
    auto it = held.find(host);
    // With budget 100 held by 4 hosts, each host's share is 25.
    return it != held.end() && it->second >= budget / held.size();
}

size_t HostShares::holds(const std::string& host) const
{
    auto it = held.find(host);
    return it == held.end() ? 0 : it->second;
}

}  // namespace sipcore
