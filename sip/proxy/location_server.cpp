/*
 * Turns the contacts stored for a request's address-of-record into forwarding targets on the
 * request's response context. process copies the contacts under a RecordLock and passes them to
 * contact_targets. That function gives each plain contact its own QValueTarget. It gathers
 * contacts that share an instance and have a nonzero reg_id into one OutboundTarget per instance.
 * The whole batch is then stably sorted by Target::priorityMetricCompare.
 */
#include "sip/proxy/location_server.h"

#include <algorithm>

#include "sip/proxy/request_context.h"

namespace sipproxy {

processor_action_t LocationServer::process(RequestContext& c)
{
    std::string aor = c.getCurrentRequest().requestUriInPlace()->aorAsUri(c.getSource().transport);
    std::vector<contact_record_t> contacts;
    if (db.hasRecord(aor)) {
        RecordLock hold(db, aor);
        contacts = db.getContacts(aor);
    }
    // With no contacts no target is added and the chain simply goes on.
    if (contacts.empty())
        return processor_action_t::Continue;
    c.getResponseContext().addTargetBatch(contact_targets(std::move(contacts)));
    return processor_action_t::Continue;
}

std::vector<std::unique_ptr<Target>> contact_targets(std::vector<contact_record_t> contacts)
{
    std::vector<std::unique_ptr<Target>> batch;
    std::vector<std::vector<contact_record_t>> instances;  // flows of one instance each, in first-seen order
    for (auto& r : contacts) {
        // Flows are grouped by a linear search over the groups. For example, A(instance X, reg_id
        // 1), B(no instance) and C(instance X, reg_id 2) give a QValueTarget for B and one
        // OutboundTarget holding A and C.
        if (!r.instance.empty() && r.reg_id != 0) {
            auto same = std::find_if(instances.begin(), instances.end(),
                                     [&](const auto& l) { return l.front().instance == r.instance; });
            if (same != instances.end())
                same->push_back(std::move(r));
            else
                instances.push_back({std::move(r)});
            continue;
        }
        auto t = std::make_unique<QValueTarget>(r.contact);
        t->path = r.sip_path;
        batch.push_back(std::move(t));
    }
    for (auto& flows : instances) {
        std::stable_sort(flows.begin(), flows.end(), OutboundTarget::instanceCompare);
        batch.push_back(std::make_unique<OutboundTarget>(std::move(flows)));
    }
    // The sort is stable, so equal-priority targets keep their order: plain contacts in stored
    // order, then the instance groups.
    std::stable_sort(batch.begin(), batch.end(), Target::priorityMetricCompare);
    return batch;
}

}  // namespace sipproxy
