// The stack's transactions: the record of one with the state of its state
// machine, and the record of a 2xx sent again until its ACK. For the stack's
// own sources (stack*.cpp, transaction.cpp); users of the stack see
// transaction ids only.
#pragma once

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include <osipparser2/osip_port.h>

#include "sip/core/stack.h"

namespace sipcore {

enum class tx_state_t : uint8_t {
    fresh,       // a client's request not sent yet
    calling,     // client: request sent, no answer yet (Trying for non-INVITE)
    proceeding,  // a provisional answer; a server before its final response
    completed,   // final response: absorbing retransmissions
    confirmed,   // INVITE server: the ACK of its non-2xx came
};

struct Stack::tx_t {
    int id = 0;
    bool client = false;
    bool invite = false;
    // By the top Via's transport, as the peer sees it: no retransmission
    // timers, and the absorbing states end at once.
    bool reliable = false;
    tx_state_t state = tx_state_t::fresh;
    peer_t peer;  // server: where the request came from; client: where it goes
    TransportType type = TransportType::UDP;
    int64_t created_ms = 0;
    bool final_sent = false;
    bool gone = false;
    int t1 = 500;         // this transaction's T1
    std::string key;      // in the index
    std::string host;     // the host it is counted under in host_shares, or ""
    unsigned gen = 0;     // of the entry in tx_due that counts
    int64_t due_at = LLONG_MAX;
    bool compacting = false;
    // A non-INVITE server transaction answers retransmissions from its last
    // response as sent.
    bool own = false;
    // Answered by the stack itself (481 to a CANCEL that matches nothing):
    // the user never got its id, so it hears nothing more of it.
    bool unseen = false;
    // What is sent again: a client's request (an INVITE client's ACK once
    // completed), an INVITE server's last response, a non-INVITE server's.
    std::string last_text;
    sock_addr_t last_dest;  // non-INVITE server
    via_t last_via;         // INVITE server: its response goes by it again
    // Timers on osip's clock: A, E or G (doubling); B, D, F, H, I, K.
    int64_t resend_at = LLONG_MAX;
    int64_t resend_ms = 0;
    int64_t end_at = LLONG_MAX;
    Message request;  // an INVITE client's, for the ACK of a non-2xx
    std::vector<Message> queued;  // sends asked for while a callback ran
};

struct Stack::pending_2xx_t {
    SharedMessage response;
    std::string text;  // printed once
    peer_t peer;
    std::string call_id;
    int64_t interval = 0;
    int64_t give_up_at = 0;
    int timer = 0;
};

// Local to each source that includes it: the daemon's text order
// (daemon/text_order.txt) names it so.
namespace {

inline std::string pending_key(const std::string& call_id, unsigned cseq, const std::string& to_tag)
{
    return call_id + "|" + std::to_string(cseq) + "|" + to_tag;
}

}  // namespace

// What the peer's Via says of the transport's reliability, as the peer
// runs its own timers by it.
inline bool reliable_via(const Message& msg)
{
    const osip_message_t* m = msg.raw();
    const auto* v = m ? static_cast<const osip_via_t*>(osip_list_get(&m->vias, 0)) : nullptr;
    const char* p = v && v->protocol ? v->protocol : "";
    return osip_strcasecmp(p, "TCP") == 0 || osip_strcasecmp(p, "TLS") == 0 || osip_strcasecmp(p, "SCTP") == 0;
}

// Runs one event of the transactions; what the user asks of transactions
// from the callbacks it gets meanwhile waits until the event is done, each
// transaction's sends in their order.
template <typename F>
void Stack::runEvents(F&& f)
{
    executing = true;
    f();
    for (size_t i = 0; i < dirty.size(); ++i) {
        auto it = txs.find(dirty[i]);
        if (it == txs.end())
            continue;
        tx_t& tx = *it->second;  // entries leave txs only between passes
        for (size_t k = 0; k < tx.queued.size(); ++k)
            if (!tx.gone)
                txEvent(tx, std::move(tx.queued[k]));
        tx.queued.clear();
    }
    dirty.clear();
    executing = false;
}

}  // namespace sipcore
