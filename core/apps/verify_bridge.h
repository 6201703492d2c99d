// The verify bridge: an identity.verify question about a signer that an
// indexed identity does not list goes to the admin apps as the signal
// ["identity.verify.request", {id, uid, hash, sign, signerId, claim?}], and
// the waiting request is answered when an admin app answers with
// identity.verify.response. A question no admin app can answer is answered
// null (unknown signer) at once: one about an identity this core does not
// hold (identity.verify answers it before the bridge), or one no admin app
// other than the asker hears. There is no time limit; a waiting request that
// ends first (its app left) simply drops its entry. Like admin requests, one
// app may leave only a few questions waiting at a time.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quon {

struct quon_core_t;
struct rpc_server_req_t;

inline constexpr int kQuonVerifyMaxPendingPerApp = 8;

struct quon_verify_pending_t {
  std::uint32_t id;
  rpc_server_req_t* request;
  quon_verify_pending_t* next;
};

struct quon_verify_bridge_t {
  quon_verify_pending_t* head;  // arrival order
  std::uint32_t counter;        // the last id handed out
};

// Asks the admin apps other than the asker about a 32-byte hash; answers the
// request with null at once when none of them listens, and refuses it when
// its app already has kQuonVerifyMaxPendingPerApp questions waiting.
void quon_verify_bridge_request(quon_core_t* core, rpc_server_req_t* request, const std::uint8_t uid[32],
                                const std::uint8_t hash[32], const std::uint8_t sign[64],
                                const std::uint8_t signer_id[32], const std::uint8_t* claim,
                                std::size_t claim_length);
// Answers pending question `id` with true (1), false (0) or null (-1).
// 0 answered, -1 no such question.
int quon_verify_bridge_answer(quon_core_t* core, std::uint32_t id, int result);
// Forgets every pending question without answering (the core's teardown).
void quon_verify_bridge_free(quon_core_t* core);

}  // namespace quon
