// Key exchanges away from the core's loop: the Diffie-Hellman arithmetic
// (milliseconds each) runs on one worker thread while the loop keeps
// answering its apps and peers. A job carries all it needs; the worker
// touches nothing but the job, and the loop alone reads the connection it
// belongs to. Jobs go to the worker and come back through pipes, so no
// lock guards any of the core's state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/peers/conn_crypto.h"

namespace quon {

struct quon_core_t;
struct quon_connection_t;

enum : int {
  QUON_KX_SERVER_OPEN = 0,    // a context and this side's public value (the opener's answer)
  QUON_KX_SERVER_SECRET = 1,  // the peer's value into the held context, then the secret
  QUON_KX_CLIENT = 2,         // a context, this side's value, the peer's, the secret
};

struct quon_key_exchange_t {
  quon_connection_t* connection;  // cleared by the loop once the connection went
  // Set by the loop, with the connection cleared, and read by the worker
  // (atomically, on both sides): a job whose connection went is not worked.
  int abandoned;
  int kind;
  std::uint8_t source[4];  // the peer's address, which the worker takes turns by
  mbedtls_dhm_context* dh;
  std::uint8_t peer_public[kQuonDhSize];
  std::size_t peer_length;
  std::uint8_t own_public[kQuonDhSize];
  std::uint8_t secret[kQuonDhSize];
  // The steps' results; a step after a failed one is not run (-1).
  int new_rc;
  int make_rc;
  int read_rc;
  int secret_rc;
};

// A job of this kind for the connection (zeroed, steps not run), or null.
quon_key_exchange_t* quon_key_exchange_new(quon_connection_t* connection, int kind);
// Frees the context still held and wipes the job.
void quon_key_exchange_free(quon_key_exchange_t* job);
// The job's arithmetic, on whichever thread calls it.
void quon_key_exchange_compute(quon_key_exchange_t* job);
// Detaches a job still out from its connection, which is going: the worker
// skips it if it has not begun it, and the loop frees it when it returns.
void quon_key_exchange_abandon(quon_key_exchange_t* job);

// The order in which the worker takes the jobs it holds: the job of the
// address with the fewest jobs waiting first, the oldest of those first.
// A stranger who floods from an address then waits behind his own
// exchanges, not in front of a newcomer's. Jobs are held as they came.
class quon_key_exchange_turns_t {
 public:
  // False when the job could not be held (no memory).
  bool hold(quon_key_exchange_t* job);
  // The next job to work, taken out; null when none is held.
  quon_key_exchange_t* next();
  bool empty() const { return held_.empty(); }

 private:
  std::vector<quon_key_exchange_t*> held_;
};

// Starts the worker (the loop does, before its first pass); false when it
// could not, and the exchanges then run where they are asked for.
bool quon_key_exchange_worker_start(quon_core_t* core);
// Ends the worker after the jobs it holds and frees every finished job,
// detaching it from its connection.
void quon_key_exchange_worker_stop(quon_core_t* core);
// The descriptor the loop polls for finished jobs, or -1 without a worker.
int quon_key_exchange_worker_fd(const quon_core_t* core);
// Hands the job to the worker; false without one (the job stays the caller's).
bool quon_key_exchange_post(quon_core_t* core, quon_key_exchange_t* job);
// Each finished job, oldest first, to `done`, which takes it over.
void quon_key_exchange_collect(quon_core_t* core, void (*done)(quon_core_t*, quon_key_exchange_t*));

}  // namespace quon
