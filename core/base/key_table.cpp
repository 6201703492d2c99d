/*
 * Keeps each node on two linked structures at once: a doubly linked list in insertion order and a
 * singly linked chain in its hash bucket. Appending finishes the list first, because a rebuild of
 * the buckets walks that list to find the nodes. A zeroed table is a valid empty one, and its
 * bucket array appears with the first append.
 */
#include "core/base/key_table.h"

#include <cstdlib>
#include <cstring>

#include "core/base/hooks.h"

namespace quon {

namespace {

// Jenkins' one-at-a-time hash over the 32 key bytes.
std::uint32_t hash_key(const std::uint8_t* key) {
  std::uint32_t h = 0;
  for (int i = 0; i < 32; ++i) {
    h += key[i];
    h += h << 10;
    h ^= h >> 6;
  }
  h += h << 3;
  h ^= h >> 11;
  h += h << 15;
  return h;
}

void link_bucket(quon_key_table_t* t, quon_key_node_t* n) {
  // The mask stands in for a modulo only while the bucket count is a power of two: with 8 buckets,
  // hash 29 & 7 gives bucket 5.
  std::uint32_t b = hash_key(n->key) & (t->bucket_count - 1);
  n->hash_next = t->buckets[b];
  t->buckets[b] = n;
}

// Allocates the first bucket array, or doubles a full one and relinks
// every node; false when it did neither.
bool grow_if_needed(quon_key_table_t* t, std::uint32_t initial_buckets, const char* out_of_memory) {
  // The count already includes the new node, so with 8 buckets the eighth append doubles them to
  // 16.
  if (t->buckets != nullptr && t->count < t->bucket_count) return false;
  std::uint32_t n = t->buckets == nullptr ? initial_buckets : t->bucket_count * 2;
  auto* buckets = static_cast<quon_key_node_t**>(quon_platform_malloc(n * sizeof(quon_key_node_t*)));
  if (buckets == nullptr) {
    quon_platform_log(out_of_memory);
    std::exit(255);
  }
  std::memset(buckets, 0, n * sizeof(quon_key_node_t*));
  quon_platform_free(t->buckets);
  t->buckets = buckets;
  t->bucket_count = n;
  // Linking overwrites each hash_next, so the old chains need no clearing.
  for (quon_key_node_t* e = t->head; e != nullptr; e = e->order_next) link_bucket(t, e);
  return true;
}

}  // namespace

quon_key_node_t* quon_key_table_find(quon_key_table_t* t, const std::uint8_t* key) {
  if (key == nullptr || t->buckets == nullptr) return nullptr;
  std::uint32_t b = hash_key(key) & (t->bucket_count - 1);
  for (quon_key_node_t* n = t->buckets[b]; n != nullptr; n = n->hash_next) {
    if (std::memcmp(n->key, key, 32) == 0) return n;
  }
  return nullptr;
}

void quon_key_table_append(quon_key_table_t* t, quon_key_node_t* n, std::uint32_t initial_buckets,
                           const char* out_of_memory) {
  n->order_prev = t->tail;
  n->order_next = nullptr;
  n->hash_next = nullptr;
  if (t->tail != nullptr) t->tail->order_next = n;
  else t->head = n;
  t->tail = n;
  ++t->count;
  // Growing relinks every node, this one included.
  if (!grow_if_needed(t, initial_buckets, out_of_memory)) link_bucket(t, n);
}

void quon_key_table_remove(quon_key_table_t* t, quon_key_node_t* n) {
  // The bucket is found by hashing the key again, so the key bytes must still be readable and
  // unchanged here.
  std::uint32_t b = hash_key(n->key) & (t->bucket_count - 1);
  for (quon_key_node_t** p = &t->buckets[b]; *p != nullptr; p = &(*p)->hash_next) {
    if (*p == n) {
      *p = n->hash_next;
      break;
    }
  }
  if (n->order_prev != nullptr) n->order_prev->order_next = n->order_next;
  else t->head = n->order_next;
  if (n->order_next != nullptr) n->order_next->order_prev = n->order_prev;
  else t->tail = n->order_prev;
  --t->count;
}

void quon_key_table_clear(quon_key_table_t* t) {
  quon_platform_free(t->buckets);
  // Zeroing also drops the bucket count, so a later append starts again from its initial size.
  std::memset(t, 0, sizeof *t);
}

}  // namespace quon
