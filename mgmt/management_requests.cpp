/*
 * Answers the controller's requests. handle_request refuses work while the link's queue is long
 * and then dispatches on the type byte. Get reads each listed variable through the poller and
 * answers with as many as fit. Set writes through the poller and answers with a status for each
 * variable, unless an answer with the same id was queued less than MGMT_DUPLICATE_MS ago, in which
 * case that answer is replayed. Control answers a firmware-revision query or, with the reboot
 * code, starts a reboot.
 */
#include "mgmt/management_requests.h"

#include <cstring>

#include "core/log.h"
#include "mgmt/management_link.h"
#include "mgmt/poller.h"
#include "mgmt/var_table.h"
#include "platform/command.h"

namespace {

// Copies the answer out of the caller's stack buffer into a string that the link's queue and cache
// can keep.
void queue(ManagementLink& link, const uint8_t* packet, int length)
{
    link.queueAnswer(std::string(reinterpret_cast<const char*>(packet), size_t(length)));
}

void handle_set_request(ManagementLink& link, const uint8_t* packet, int length)
{
    // The cache is keyed by id alone, so a Get or control answer with the same id also counts as a
    // duplicate here.
    uint8_t id = packet[1];
    uint32_t age = 0;
    if (const std::string* cached = link.recentAnswer(id, MGMT_DUPLICATE_MS, &age)) {
        LOG(LOGF_BOARD, 7, "duplicate request %d (%d ms)", id, int(age));
        link.requeue(*cached);
        return;
    }
    MyVarValueList values;
    if (values.parse(packet + 2, length - 2) < 0) {
        LOG(LOGF_SYSTEM, 4, "Invalid variable list in Set request");
        return;
    }
    MyVarStatusList statuses;
    // Each write's result becomes that variable's status, so one failing write does not stop the
    // others.
    for (const auto& entry : values)
        statuses[entry.first] = poller_write_var(entry.first, entry.second, true);
    uint8_t answer[2 + MGMT_ANSWER_ROOM];
    answer[0] = MGMT_SET | MGMT_ANSWER;
    answer[1] = id;
    int n = statuses.serialize(answer + 2, MGMT_ANSWER_ROOM);
    // A status list too long for MGMT_ANSWER_ROOM leaves the Set unanswered, although its writes
    // have already been made.
    if (n < 0) {
        LOG(LOGF_SYSTEM, 4, "MyVarStatusList::serialize() error");
        return;
    }
    queue(link, answer, 2 + n);
}

void handle_control_request(ManagementLink& link, const uint8_t* packet, int length)
{
    // Type, id and sub-command are required. A reboot also needs exactly four code bytes, seven
    // bytes in all.
    if (length < 3)
        return;
    uint8_t id = packet[1];
    if (packet[2] == MGMT_FIRMWARE_REVISION) {
        uint8_t answer[6] = {MGMT_CONTROL | MGMT_ANSWER, id};
        memcpy(answer + 2, firmwareRevision, 4);
        queue(link, answer, sizeof answer);
    } else if (packet[2] == MGMT_REBOOT && length == 7 && memcmp(packet + 3, MGMT_REBOOT_CODE, 4) == 0) {
        // a copy: packet lies in the link's receive buffer
        uint8_t answer[3] = {MGMT_CONTROL | MGMT_ANSWER, id, 0};
        if (run_program("/sbin/reboot", {"reboot"}) == -1)
            return;   // it could not run: nothing to report
        queue(link, answer, sizeof answer);
    }
}

}  // namespace

ManagementLink& management_link()
{
    static ManagementLink link(handle_request);
    return link;
}

// Each entry's encoded size is measured in scratch first, so the answer stops before it would
// exceed MGMT_ANSWER_ROOM instead of failing to serialize. Example: entries of 600 and 500 bytes
// answer only the first, since 1100 > 1020.
void handle_get_request(ManagementLink& link, const uint8_t* packet, int length)
{
    MyVarIdList ids;
    if (length < 2 || ids.parse(packet + 2, length - 2) < 0) {
        LOG(LOGF_SYSTEM, 4, "Invalid variable list in Get request");
        return;
    }
    MyVarStatusValueList values;
    uint8_t scratch[2048];
    int used = 0;
    for (const std::string& id : ids) {
        MyVarValue v = poller_read_var(id);
        // entries are written in the list's order: each adds its own bytes
        int idLen = encode_var_id(scratch, sizeof scratch, id);
        int valueLen = idLen < 0 ? -1 : v.encodeWithStatus(scratch + idLen, sizeof scratch - size_t(idLen));
        if (valueLen < 0 || used + idLen + valueLen > MGMT_ANSWER_ROOM)
            break;   // the rest stays unanswered
        used += idLen + valueLen;
        values.emplace(id, std::move(v));
    }
    uint8_t answer[2 + MGMT_ANSWER_ROOM];
    answer[0] = MGMT_GET | MGMT_ANSWER;
    answer[1] = packet[1];
    int n = values.serialize(answer + 2, MGMT_ANSWER_ROOM);
    // An empty list is still answered, with type and id only, even if serialize reports an error
    // for it.
    if (n < 0 && !values.empty()) {
        LOG(LOGF_SYSTEM, 4, "MyVarStatusValueList::serialize() error");
        return;
    }
    queue(link, answer, 2 + (n < 0 ? 0 : n));
}

void handle_request(ManagementLink& link, const uint8_t* packet, int length)
{
    // Checked before anything else, so a request arriving while the queue is full gets no answer
    // at all.
    if (link.queueLength() >= MGMT_QUEUE_BUSY) {
        LOG(LOGF_BOARD, 4, "--> tx queue busy");
        return;
    }
    if (length < 2)
        return;
    switch (packet[0]) {
    case MGMT_SET:
        handle_set_request(link, packet, length);
        break;
    case MGMT_GET:
        handle_get_request(link, packet, length);
        break;
    case MGMT_CONTROL:
        handle_control_request(link, packet, length);
        break;
    default:
        LOG(LOGF_BOARD, 4, "Unknown request received: %d", packet[0]);
    }
}
