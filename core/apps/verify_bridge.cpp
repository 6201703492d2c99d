#include "core/apps/verify_bridge.h"

#include "core/apps/app_rpc.h"
#include "core/base/cbor.h"
#include "core/core.h"
#include "core/base/hooks.h"
#include "core/apps/op_util.h"
#include "core/base/rpc.h"
#include "core/apps/signals.h"

namespace quon {

namespace {

// Takes the entry of `request` off the list; null when it has none.
quon_verify_pending_t* take_by_request(quon_verify_bridge_t* bridge, const rpc_server_req_t* request) {
  for (quon_verify_pending_t** p = &bridge->head; *p != nullptr; p = &(*p)->next) {
    if ((*p)->request == request) {
      quon_verify_pending_t* e = *p;
      *p = e->next;
      return e;
    }
  }
  return nullptr;
}

// How many questions of the app that sent `request` are waiting.
int waiting_of(const quon_verify_bridge_t* bridge, const rpc_server_req_t* request) {
  int n = 0;
  for (const quon_verify_pending_t* e = bridge->head; e != nullptr; e = e->next) {
    if (e->request->app == request->app) ++n;
  }
  return n;
}

// The waiting request ended without an answer: its entry must not outlive it.
void on_request_end(rpc_server_req_t* request) {
  quon_core_t* core = request->server->context;
  quon_platform_free(take_by_request(&core->verify_bridge, request));
}

}  // namespace

void quon_verify_bridge_request(quon_core_t* core, rpc_server_req_t* request, const std::uint8_t uid[32],
                                const std::uint8_t hash[32], const std::uint8_t sign[64],
                                const std::uint8_t signer_id[32], const std::uint8_t* claim,
                                std::size_t claim_length) {
  quon_verify_bridge_t* bridge = &core->verify_bridge;
  // Each question stays with the admins until answered: no app may pile
  // them up there.
  if (waiting_of(bridge, request) >= kQuonVerifyMaxPendingPerApp) {
    rpc_server_error_msg(request, kQuonErrBadArgument, "Too many pending verify requests");
    return;
  }
  auto* e = static_cast<quon_verify_pending_t*>(quon_platform_malloc(sizeof(quon_verify_pending_t)));
  if (e == nullptr) {
    quon_op_reply_null(request);
    return;
  }
  e->id = ++bridge->counter;
  e->request = request;
  e->next = nullptr;
  quon_verify_pending_t** tail = &bridge->head;
  while (*tail != nullptr) tail = &(*tail)->next;
  *tail = e;
  request->end = on_request_end;

  // Room for the fixed fields plus the claim, so no claim is ever lost.
  std::size_t size = 320 + claim_length;
  auto* buf = static_cast<std::uint8_t*>(quon_platform_malloc(size));
  std::size_t n = 0;
  if (buf != nullptr) {
    cbor_writer_t w;
    cbor_writer_init_value(&w, buf, size);
    cbor_write_array_begin(&w);
    cbor_append_string_elem(&w, "identity.verify.request");
    cbor_append_start_object_elem(&w);
    cbor_append_long(&w, "id", e->id);
    cbor_append_binary(&w, "uid", uid, 32);
    cbor_append_binary(&w, "hash", hash, 32);
    cbor_append_binary(&w, "sign", sign, 64);
    cbor_append_binary(&w, "signerId", signer_id, 32);
    if (claim != nullptr && claim_length > 0) cbor_append_binary(&w, "claim", claim, claim_length);
    cbor_append_finish_object(&w);
    n = cbor_writer_finish(&w);
  }
  // The asking app does not answer its own question.
  int reached = n > 0 ? quon_core_signals_emit_item_admin_apps(core, buf, n, request->app) : 0;
  quon_platform_free(buf);
  if (reached == 0) {
    quon_platform_free(take_by_request(bridge, request));
    request->end = nullptr;
    quon_op_reply_null(request);
  }
}

int quon_verify_bridge_answer(quon_core_t* core, std::uint32_t id, int result) {
  quon_verify_bridge_t* bridge = &core->verify_bridge;
  for (quon_verify_pending_t** p = &bridge->head; *p != nullptr; p = &(*p)->next) {
    if ((*p)->id != id) continue;
    quon_verify_pending_t* e = *p;
    *p = e->next;
    rpc_server_req_t* waiting = e->request;
    quon_platform_free(e);
    waiting->end = nullptr;
    if (result < 0) {
      quon_op_reply_null(waiting);
    } else {
      quon_app_rpc_reply_bool(waiting, result != 0);
    }
    return 0;
  }
  return -1;
}

void quon_verify_bridge_free(quon_core_t* core) {
  quon_verify_pending_t* e = core->verify_bridge.head;
  while (e != nullptr) {
    quon_verify_pending_t* next = e->next;
    if (e->request != nullptr) e->request->end = nullptr;
    quon_platform_free(e);
    e = next;
  }
  core->verify_bridge.head = nullptr;
}

}  // namespace quon
