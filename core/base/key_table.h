// A table of heap entries keyed by 32 bytes (app ids, uids): a hash index
// over the key for lookups and a list in the order the entries were added,
// which walks and the files written from the table follow.
//
// Every entry type starts with a quon_key_node_t as its first member, so
// the node the table hands back is the entry itself (cast it back with
// reinterpret_cast; the entry types are standard-layout). The table never
// allocates or frees entries, only its bucket array.
#pragma once

#include <cstdint>

namespace quon {

struct quon_key_node_t {
  const std::uint8_t* key;  // the entry's own 32 key bytes
  quon_key_node_t* order_prev;
  quon_key_node_t* order_next;
  quon_key_node_t* hash_next;
};

struct quon_key_table_t {
  quon_key_node_t* head;  // in the order entries were added
  quon_key_node_t* tail;
  quon_key_node_t** buckets;
  std::uint32_t bucket_count;
  std::uint32_t count;
};

// The node with that key; none for a null key or an empty table.
quon_key_node_t* quon_key_table_find(quon_key_table_t* t, const std::uint8_t* key);
// Appends a node (its key set, not yet in the table). The bucket array
// starts at `initial_buckets` (a power of two) and doubles once there are
// as many entries as buckets; when memory for it runs out the table cannot
// go on, and the process logs `out_of_memory` and exits.
void quon_key_table_append(quon_key_table_t* t, quon_key_node_t* n, std::uint32_t initial_buckets,
                           const char* out_of_memory);
// Takes a node out of the table (the caller frees its entry).
void quon_key_table_remove(quon_key_table_t* t, quon_key_node_t* n);
// Frees the bucket array and clears the table; the caller has freed the
// entries.
void quon_key_table_clear(quon_key_table_t* t);

}  // namespace quon
