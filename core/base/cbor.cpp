/*
 * Encodes CBOR into a buffer the caller owns and reads CBOR in place from one. The writer opens
 * maps and arrays in indefinite-length form and ends them with break bytes, tracking the open
 * levels in `depth`; running out of room sets a sticky error that `cbor_writer_finish` reports as
 * 0. The sink instead writes heads with the lengths it is given. For reading, a `cbor_value_t` is
 * both value and cursor: finding or entering positions it, `step` moves it by whole items measured
 * with `item_size`, and the getters decode what it points at.
 */
#include "core/base/cbor.h"

#include <cstring>
#include <span>

#include "common/cbor.h"
#include "common/text.h"
#include "core/base/text.h"

namespace quon {

namespace cb = common::cbor;

namespace {

// An initial byte holds the major type in its top three bits and additional information in the low
// five: 0x9F is major type 4 with 31, the indefinite-length mark.
constexpr std::uint8_t kBreak = 0xFF;
constexpr std::uint8_t kIndefiniteArray = 0x9F;
constexpr std::uint8_t kIndefiniteMap = 0xBF;
constexpr std::uint8_t kFalse = 0xF4;
constexpr std::uint8_t kTrue = 0xF5;
constexpr std::uint8_t kNull = 0xF6;

// ---- Writer internals ----------------------------------------------------

// Appends raw bytes; a buffer that is too small sets the sticky flag.
int put(cbor_writer_t* w, const void* bytes, std::size_t n) {
  // `used` never exceeds `size`, so the subtraction cannot wrap, while `used + n` could for a huge
  // `n`. On failure nothing is copied and `used` stays put.
  if (n > w->size - w->used) {
    w->error = -1;
    return -1;
  }
  if (n > 0) std::memcpy(w->buffer + w->used, bytes, n);
  w->used += n;
  return 0;
}

int put_byte(cbor_writer_t* w, std::uint8_t b) { return put(w, &b, 1); }

int put_head(cbor_writer_t* w, std::uint8_t major, std::uint64_t arg) {
  // Nine bytes hold the longest head: the initial byte and a 64-bit argument.
  std::uint8_t head[9];
  std::size_t n = cb::encode_head(major, arg, head);
  return put(w, head, n);
}

int put_text(cbor_writer_t* w, const char* text) {
  std::size_t n = std::strlen(text);
  // If the head fits but the text does not, the head stays in the buffer; the error flag then
  // makes `cbor_writer_finish` return 0, so the fragment is not reported as output.
  if (put_head(w, cb::kTextString, n) != 0) return -1;
  return put(w, text, n);
}

int put_bytes(cbor_writer_t* w, const std::uint8_t* bytes, std::size_t n) {
  if (put_head(w, cb::kByteString, n) != 0) return -1;
  return put(w, bytes, n);
}

// CBOR stores a negative n as the argument -1 - n: -500 goes out as major type 1 with argument
// 499, and `cbor_reader_get_long` turns it back.
int put_int(cbor_writer_t* w, std::int64_t v) {
  if (v >= 0) return put_head(w, cb::kUnsigned, static_cast<std::uint64_t>(v));
  // -1 - v without overflow: the bitwise complement.
  return put_head(w, cb::kNegative, ~static_cast<std::uint64_t>(v));
}

// Keyed and element appends need an open container and a clear flag.
int ready_inside(const cbor_writer_t* w) {
  if (w->error != 0) return -1;
  // `depth` is the index of the innermost open container, and -1 means none is open. Failing this
  // test does not set the error flag.
  return w->depth >= 0 ? 0 : -1;
}

int ready_top(const cbor_writer_t* w) {
  if (w->error != 0) return -1;
  return w->depth == -1 ? 0 : -1;
}

int put_key(cbor_writer_t* w, const char* key) {
  if (key == nullptr) {
    w->error = -1;
    return -1;
  }
  return put_text(w, key);
}

// Opens a container one level deeper (nested) or at level 0 (top).
int open_level(cbor_writer_t* w, bool array) {
  std::size_t before = w->used;
  if (put_byte(w, array ? kIndefiniteArray : kIndefiniteMap) != 0) {
    w->used = before;
    return -1;
  }
  // Raised only after the opening byte is in, so each level from 0 to `depth` owes exactly one
  // break.
  ++w->depth;
  w->is_array[w->depth] = array ? 1 : 0;
  return 0;
}

int open_nested(cbor_writer_t* w, const char* key, bool array) {
  if (ready_inside(w) != 0) return -1;
  if (w->depth > kCborWriterLevels - 2) {
    // Levels 0..15 exist: a container can open only from level 14 or below.
    w->error = -1;
    return -1;
  }
  // Array elements carry no key, so `key` is ignored there and may be null; in a map a null key
  // sets the error flag.
  if (!w->is_array[w->depth] && put_key(w, key) != 0) return -1;
  return open_level(w, array);
}

// ---- Reader internals ----------------------------------------------------

std::span<const std::uint8_t> rest(const std::uint8_t* data, std::size_t length, std::size_t offset) {
  return std::span<const std::uint8_t>(data + offset, length - offset);
}

bool head_at(const std::uint8_t* data, std::size_t length, std::size_t offset, cb::Head* h) {
  // A break byte is not an item, so callers that may meet one in a valid place test for it before
  // asking for a head.
  if (offset >= length || data[offset] == kBreak) return false;
  auto r = cb::read_head(rest(data, length, offset));
  if (!r) return false;
  *h = *r;
  return true;
}

// Walks the chunks of a byte or text string item (definite: one chunk).
// Calls fn(pointer, length) for each; false when the item is malformed or
// runs past the buffer.
template <typename Fn>
bool for_each_chunk(const cbor_value_t* v, std::uint8_t major, Fn&& fn) {
  cb::Head h;
  if (!head_at(v->data, v->length, v->offset, &h) || h.major != major) return false;
  std::size_t pos = v->offset + h.size;
  if (!h.indefinite) {
    // The declared length comes from the data and can be as large as 2^64 - 1, so it is compared
    // with the bytes left rather than added to `pos`.
    if (h.arg > v->length - pos) return false;
    fn(v->data + pos, static_cast<std::size_t>(h.arg));
    return true;
  }
  for (;;) {
    if (pos >= v->length) return false;
    if (v->data[pos] == kBreak) return true;
    cb::Head c;
    // Chunks must be definite strings of the same major type as the whole. This can fail after
    // `fn` has already seen earlier chunks, so callers must discard what they gathered when the
    // result is false.
    if (!head_at(v->data, v->length, pos, &c) || c.major != major || c.indefinite) return false;
    pos += c.size;
    if (c.arg > v->length - pos) return false;
    fn(v->data + pos, static_cast<std::size_t>(c.arg));
    pos += static_cast<std::size_t>(c.arg);
  }
}

// Size of the complete, well-formed item at `offset`; 0 when there is none.
// Iterative, with the codec's nesting limit, so hostile nesting cannot
// exhaust the stack.
std::size_t item_size(const std::uint8_t* data, std::size_t length, std::size_t offset) {
  struct Frame {
    std::uint64_t remaining;  // definite: items left
    std::uint64_t seen;       // indefinite: items so far (maps need pairs)
    bool indefinite;
    bool map;
  };
  Frame stack[cb::kMaxDepth];
  std::size_t depth = 0;
  std::size_t pos = offset;

  for (;;) {
    if (pos >= length) return 0;
    bool finished_item = true;
    if (data[pos] == kBreak) {
      // A break may close only the innermost container, and only an indefinite one. In a map an
      // odd count means the last key has no value.
      if (depth == 0 || !stack[depth - 1].indefinite) return 0;
      if (stack[depth - 1].map && (stack[depth - 1].seen % 2) != 0) return 0;
      ++pos;
      --depth;  // the container closed: it is the item just finished
    } else {
      cb::Head h;
      if (!head_at(data, length, pos, &h)) return 0;
      pos += h.size;
      switch (h.major) {
        case cb::kUnsigned:
        case cb::kNegative:
          break;
        case cb::kByteString:
        case cb::kTextString: {
          if (!h.indefinite) {
            if (h.arg > length - pos) return 0;
            pos += static_cast<std::size_t>(h.arg);
            break;
          }
          // Chunks cannot nest, so they are consumed here without a stack frame.
          for (;;) {
            if (pos >= length) return 0;
            if (data[pos] == kBreak) {
              ++pos;
              break;
            }
            cb::Head c;
            if (!head_at(data, length, pos, &c) || c.major != h.major || c.indefinite) return 0;
            pos += c.size;
            if (c.arg > length - pos) return 0;
            pos += static_cast<std::size_t>(c.arg);
          }
          break;
        }
        case cb::kArray:
        case cb::kMap:
        case cb::kTag: {
          std::uint64_t count = h.arg;
          // A tag's argument is its number, not a count; it wraps exactly one following item.
          if (h.major == cb::kTag) count = 1;
          if (h.major == cb::kMap && !h.indefinite) {
            if (count > UINT64_MAX / 2) return 0;
            // Keys and values count as separate items, so a map of 3 pairs waits for 6.
            count *= 2;
          }
          // An empty definite container is finished at once; if pushed, its count of 0 would wrap
          // at the first decrement.
          if (!h.indefinite && count == 0) break;
          if (depth == cb::kMaxDepth) return 0;
          stack[depth++] = Frame{count, 0, h.indefinite, h.major == cb::kMap};
          // A container counts toward its parent only when it closes, so the accounting below is
          // skipped for now.
          finished_item = false;
          break;
        }
        case cb::kSimple:
          // A two-byte form of a value that has a one-byte form is refused;
          // 24..31 pass, as the project's codec keeps them.
          if (h.info == 24 && h.arg < 24) return 0;
          break;
        default:
          return 0;
      }
    }
    if (!finished_item) continue;
    // Account the finished item in the containers above it.
    while (depth > 0) {
      // Take the bytes 82 01 81 02, the array [1, [2]]. The 01 lowers the outer count from 2 to 1,
      // and 81 pushes a frame with count 1. The 02 lowers that to 0 and pops it, then the same
      // loop lowers the outer count to 0 and pops it too, giving a size of 4.
      Frame& top = stack[depth - 1];
      if (top.indefinite) {
        // An indefinite container ends by its break, never by count, so the climb stops here.
        ++top.seen;
        break;
      }
      if (--top.remaining > 0) break;
      --depth;
    }
    // The item that began at `offset` is complete; bytes after it are not looked at.
    if (depth == 0) return pos - offset;
  }
}

bool text_equals(const cbor_value_t* v, const char* key) {
  std::size_t key_len = std::strlen(key);
  std::size_t matched = 0;
  bool equal = true;
  bool ok = for_each_chunk(v, cb::kTextString, [&](const std::uint8_t* p, std::size_t n) {
    if (!equal) return;
    // Compares piece by piece, so a key sent as chunks "ab" and "c" equals "abc". `matched` never
    // exceeds `key_len`, which keeps the subtraction from wrapping.
    if (n > key_len - matched || std::memcmp(p, key + matched, n) != 0) {
      equal = false;
      return;
    }
    matched += n;
  });
  return ok && equal && matched == key_len;
}

// Starts iterating the container at `v` (array or map, by major type).
int enter(const cbor_value_t* v, std::uint8_t major, cbor_value_t* it) {
  cb::Head h;
  if (!head_at(v->data, v->length, v->offset, &h) || h.major != major) return -1;
  it->data = v->data;
  it->length = v->length;
  // The cursor lands on the first child, or just past the head when the container is empty.
  it->offset = v->offset + h.size;
  it->indefinite = h.indefinite ? 1 : 0;
  if (h.indefinite) {
    it->remaining = 0;
  } else if (major == cb::kMap) {
    if (h.arg > UINT64_MAX / 2) return -1;
    // Doubled because `step` moves by one item, and a key and its value are two.
    it->remaining = h.arg * 2;
  } else {
    it->remaining = h.arg;
  }
  return 0;
}

bool at_end(const cbor_value_t* it) {
  // Running out of bytes also counts as the end, which keeps the break test from reading past the
  // buffer.
  if (it->indefinite) return it->offset >= it->length || it->data[it->offset] == kBreak;
  return it->remaining == 0;
}

int step(cbor_value_t* it) {
  if (at_end(it)) return -1;
  // The whole item, nested content included, must be well formed before the cursor moves; on
  // failure it stays where it was.
  std::size_t n = item_size(it->data, it->length, it->offset);
  if (n == 0) return -1;
  it->offset += n;
  if (!it->indefinite) --it->remaining;
  return 0;
}

cbor_value_t top_value(const std::uint8_t* buffer, std::size_t length) {
  return cbor_value_t{buffer, length, 0, 1, 0};
}

// Starts a reader on the buffer; the first item must be a map or array.
int start(cbor_reader_t* r, const std::uint8_t* buffer, std::size_t length) {
  // The reader keeps the pointer, not a copy, and cursors taken from it point into the same bytes,
  // so the buffer must outlive them all. Only the type of the first item is judged here; its
  // contents are checked as they are walked.
  r->data = buffer;
  r->length = length;
  r->value = top_value(buffer, length);
  r->error = 0;
  std::uint8_t t = buffer == nullptr ? static_cast<std::uint8_t>(CBOR_TYPE_INVALID) : cbor_reader_type(&r->value);
  if (t != CBOR_TYPE_MAP && t != CBOR_TYPE_ARRAY) {
    r->error = -1;
    return -1;
  }
  return 0;
}

// Path parts are decimal indices of at least 0 with nothing after them.
bool parse_index(const char* part, std::uint64_t* index) {
  if (*part == '\0') return false;
  std::uint64_t v = 0;
  for (const char* p = part; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
    // Passes only when v * 10 + 9 still fits in 64 bits, whichever digit follows.
    if (v > (UINT64_MAX - 9) / 10) return false;
    v = v * 10 + static_cast<std::uint64_t>(*p - '0');
  }
  *index = v;
  return true;
}

int element_at(const cbor_value_t* array, std::uint64_t index, cbor_value_t* out) {
  cbor_value_t it;
  if (enter(array, cb::kArray, &it) != 0) return -1;
  // Items differ in size, so each lookup walks from the first element. To visit a whole array,
  // enter it and advance instead of asking for each index.
  for (std::uint64_t i = 0; i < index; ++i) {
    if (step(&it) != 0) return -1;
  }
  // In an array of 3, index 3 takes three good steps and lands on the end, which is no element.
  if (at_end(&it)) return -1;
  *out = it;
  return 0;
}

}  // namespace

// ---- Writer --------------------------------------------------------------

int cbor_writer_init(cbor_writer_t* w, std::uint8_t* buffer, std::size_t size) {
  // Leaves a top-level map open at level 0, so keyed appends can follow at once and
  // `cbor_writer_finish` closes it. The call fails when there is no room for the opening byte.
  cbor_writer_init_value(w, buffer, size);
  return open_level(w, false);
}

int cbor_writer_init_value(cbor_writer_t* w, std::uint8_t* buffer, std::size_t size) {
  std::memset(w, 0, sizeof *w);
  w->depth = -1;
  w->buffer = buffer;
  // A null buffer is given no room, so the first write fails the size check instead of copying to
  // null.
  w->size = buffer == nullptr ? 0 : size;
  return 0;
}

int cbor_write_bool(cbor_writer_t* w, bool value) {
  // A top-level scalar leaves `depth` at -1, so `cbor_writer_finish` adds no break after it.
  if (ready_top(w) != 0) return -1;
  return put_byte(w, value ? kTrue : kFalse);
}

int cbor_write_string(cbor_writer_t* w, const char* text) {
  if (ready_top(w) != 0) return -1;
  return put_text(w, text);
}

int cbor_write_null(cbor_writer_t* w) {
  if (ready_top(w) != 0) return -1;
  return put_byte(w, kNull);
}

int cbor_write_array_begin(cbor_writer_t* w) {
  if (ready_top(w) != 0) return -1;
  return open_level(w, true);
}

int cbor_write_map_begin(cbor_writer_t* w) {
  if (ready_top(w) != 0) return -1;
  return open_level(w, false);
}

int cbor_append_string(cbor_writer_t* w, const char* key, const char* text) {
  // Keyed appends write the key and then the value without consulting `is_array`, so the innermost
  // open container must be a map.
  if (ready_inside(w) != 0) return -1;
  if (put_key(w, key) != 0) return -1;
  return put_text(w, text);
}

int cbor_append_binary(cbor_writer_t* w, const char* key, const std::uint8_t* bytes, std::size_t length) {
  if (ready_inside(w) != 0) return -1;
  if (put_key(w, key) != 0) return -1;
  return put_bytes(w, bytes, length);
}

int cbor_append_int(cbor_writer_t* w, const char* key, std::int32_t value) {
  return cbor_append_long(w, key, value);
}

int cbor_append_long(cbor_writer_t* w, const char* key, std::int64_t value) {
  if (ready_inside(w) != 0) return -1;
  if (put_key(w, key) != 0) return -1;
  return put_int(w, value);
}

int cbor_append_bool(cbor_writer_t* w, const char* key, bool value) {
  if (ready_inside(w) != 0) return -1;
  if (put_key(w, key) != 0) return -1;
  return put_byte(w, value ? kTrue : kFalse);
}

int cbor_append_raw(cbor_writer_t* w, const char* key, const std::uint8_t* item, std::size_t length) {
  if (ready_inside(w) != 0) return -1;
  if (put_key(w, key) != 0) return -1;
  // The bytes go in unparsed, so `item` must be exactly one encoded CBOR item; anything else would
  // shift the pairing of keys and values.
  return put(w, item, length);
}

int cbor_append_start_object(cbor_writer_t* w, const char* key) { return open_nested(w, key, false); }

int cbor_append_start_array(cbor_writer_t* w, const char* key) { return open_nested(w, key, true); }

int cbor_append_start_object_elem(cbor_writer_t* w) {
  if (ready_inside(w) != 0) return -1;
  if (!w->is_array[w->depth]) {
    w->error = -1;
    return -1;
  }
  // The null key is never looked at, because `open_nested` writes no key inside an array.
  return open_nested(w, nullptr, false);
}

int cbor_append_finish_object(cbor_writer_t* w) {
  // Level 0 cannot be closed here; that is left to `cbor_writer_finish`. A refusal for depth does
  // not set the error flag.
  if (w->error != 0 || w->depth < 1) return -1;
  if (put_byte(w, kBreak) != 0) return -1;
  --w->depth;
  return 0;
}

// The same break byte ends either kind of container, so closing an array needs nothing of its own.
int cbor_append_finish_array(cbor_writer_t* w) { return cbor_append_finish_object(w); }

int cbor_append_string_elem(cbor_writer_t* w, const char* text) {
  // Element appends write no key, so they belong in an open array; inside a map the item would
  // take the place of a key or a value.
  if (ready_inside(w) != 0) return -1;
  return put_text(w, text);
}

int cbor_append_binary_elem(cbor_writer_t* w, const std::uint8_t* bytes, std::size_t length) {
  if (ready_inside(w) != 0) return -1;
  return put_bytes(w, bytes, length);
}

int cbor_append_raw_elem(cbor_writer_t* w, const std::uint8_t* item, std::size_t length) {
  if (ready_inside(w) != 0) return -1;
  return put(w, item, length);
}

std::size_t cbor_writer_finish(cbor_writer_t* w) {
  if (w->error != 0) return 0;
  // One break per open level, innermost first: a writer at depth 2 gets three. Depth is then -1,
  // so a second call returns the same length.
  while (w->depth >= 0) {
    if (put_byte(w, kBreak) != 0) return 0;
    --w->depth;
  }
  return w->used;
}

std::uint8_t* cbor_writer_data(cbor_writer_t* w) { return w->buffer; }

// ---- Definite-length sink ------------------------------------------------

void cbor_sink_t::put(const void* p, std::size_t n) {
  // Once `overflow` is set even a piece that would fit is dropped, so nothing can land after a
  // gap. `len` never exceeds `cap`, which keeps the subtraction from wrapping.
  if (overflow || n > cap - len) {
    overflow = true;
    return;
  }
  // Without a buffer the sink only measures.
  if (n > 0 && buf != nullptr) std::memcpy(buf + len, p, n);
  // Counted without a buffer too, and `cap` still applies, so a measuring pass needs a `cap` at
  // least as large as the result.
  len += n;
}

void cbor_sink_t::head(std::uint8_t major, std::uint64_t arg) {
  std::uint8_t h[9];
  put(h, cb::encode_head(major, arg, h));
}

void cbor_sink_t::text(const char* s, std::size_t n) {
  head(cb::kTextString, n);
  put(s, n);
}

void cbor_sink_t::text(const char* s) { text(s, std::strlen(s)); }

void cbor_sink_t::field(const char* f, std::size_t size) { text(f, quon_text_length(f, size)); }

void cbor_sink_t::bytes(const std::uint8_t* p, std::size_t n) {
  head(cb::kByteString, n);
  put(p, n);
}

void cbor_sink_t::boolean(bool b) {
  std::uint8_t v = b ? kTrue : kFalse;
  put(&v, 1);
}

void cbor_sink_t::uint(std::uint64_t v) { head(cb::kUnsigned, v); }

// ---- Reader --------------------------------------------------------------

int cbor_reader_init(cbor_reader_t* r, const std::uint8_t* buffer, std::size_t length) {
  return start(r, buffer, length);
}

int cbor_reader_find(cbor_reader_t* r, const std::uint8_t* buffer, std::size_t length, const char* path,
                     cbor_value_t* out) {
  // A top-level item that is neither map nor array sets `r->error`; a path that is merely not
  // found returns -1 with the error left at 0.
  if (start(r, buffer, length) != 0) return -1;
  if (path == nullptr) return -1;
  std::size_t path_len = std::strlen(path);
  if (path_len >= kCborMaxPath) return -1;
  char parts[kCborMaxPath];
  // `strtok_r` writes NULs into the text it splits, so it works on this copy, terminator included.
  std::memcpy(parts, path, path_len + 1);

  cbor_value_t current = r->value;
  char* save = nullptr;
  // Empty parts are skipped, so "" names the top-level item and a
  // trailing "." stops at the last part.
  for (char* part = strtok_r(parts, ".", &save); part != nullptr; part = strtok_r(nullptr, ".", &save)) {
    std::uint8_t t = cbor_reader_type(&current);
    cbor_value_t next;
    // The container decides how a part is read: "2" is a text key in a map and the third element
    // in an array. A key that itself contains a dot cannot be reached, since the path is split
    // there.
    if (t == CBOR_TYPE_MAP) {
      if (cbor_reader_map_find(&current, part, &next) != 0) return -1;
    } else if (t == CBOR_TYPE_ARRAY) {
      std::uint64_t index = 0;
      if (!parse_index(part, &index) || element_at(&current, index, &next) != 0) return -1;
    } else {
      return -1;
    }
    current = next;
  }
  *out = current;
  return 0;
}

int cbor_reader_array_at(cbor_reader_t* r, const std::uint8_t* buffer, std::size_t length, int index,
                         cbor_value_t* out) {
  r->data = buffer;
  r->length = length;
  r->value = top_value(buffer, length);
  r->error = 0;
  std::uint8_t t = buffer == nullptr ? static_cast<std::uint8_t>(CBOR_TYPE_INVALID) : cbor_reader_type(&r->value);
  // A map is refused without setting `r->error`, unlike an item that is no container at all.
  if (t == CBOR_TYPE_MAP) return -1;
  if (t != CBOR_TYPE_ARRAY) {
    r->error = -1;
    return -1;
  }
  if (index < 0) return -1;
  return element_at(&r->value, static_cast<std::uint64_t>(index), out);
}

int cbor_reader_map_find(const cbor_value_t* map, const char* key, cbor_value_t* out) {
  if (key == nullptr) return -1;
  cbor_value_t it;
  if (enter(map, cb::kMap, &it) != 0) return -1;
  while (!at_end(&it)) {
    // Compared before stepping, because `step` moves the cursor off the key. Keys that are not
    // text are passed over with their values, and the first match wins when a key is repeated.
    bool match = cbor_reader_type(&it) == CBOR_TYPE_TEXT && text_equals(&it, key);
    if (step(&it) != 0 || at_end(&it)) return -1;  // a key without a value
    // Only the position of the value is settled here; its own bytes are checked by the getter that
    // reads it.
    if (match) {
      *out = it;
      return 0;
    }
    if (step(&it) != 0) return -1;
  }
  return -1;
}

std::uint8_t cbor_reader_type(const cbor_value_t* v) {
  if (v->data == nullptr || v->offset >= v->length) return CBOR_TYPE_INVALID;
  // Judged from the initial byte alone, so a type does not promise a complete item. 0xF5 has 7 in
  // its top three bits and 21 in the low five, which makes it a bool.
  std::uint8_t b = v->data[v->offset];
  switch (b >> 5) {
    case cb::kUnsigned:
    case cb::kNegative:
      return CBOR_TYPE_INTEGER;
    case cb::kByteString:
      return CBOR_TYPE_BYTES;
    case cb::kTextString:
      return CBOR_TYPE_TEXT;
    case cb::kArray:
      return CBOR_TYPE_ARRAY;
    case cb::kMap:
      return CBOR_TYPE_MAP;
    case cb::kTag:
      return CBOR_TYPE_TAG;
    default:
      break;
  }
  switch (b & 0x1f) {
    case 20:
    case 21:
      return CBOR_TYPE_BOOL;
    case 22:
      return CBOR_TYPE_NULL;
    case 23:
      return CBOR_TYPE_UNDEFINED;
    case 25:
      return CBOR_TYPE_HALF;
    case 26:
      return CBOR_TYPE_FLOAT;
    case 27:
      return CBOR_TYPE_DOUBLE;
    // Within major type 7, 31 is the break byte and CBOR reserves 28 to 30, so none of these
    // starts a value.
    case 31:
    case 28:
    case 29:
    case 30:
      return CBOR_TYPE_INVALID;
    default:
      return CBOR_TYPE_SIMPLE;
  }
}

namespace {

int copy_string(const cbor_value_t* v, std::uint8_t major, std::uint8_t* buffer, std::size_t size,
                std::size_t* length, bool terminate) {
  // The first pass checks each chunk and adds up the sizes, and only the second writes, so a
  // malformed or oversized string leaves `buffer` untouched.
  std::size_t total = 0;
  bool overflow = false;
  if (!for_each_chunk(v, major, [&](const std::uint8_t*, std::size_t n) {
        if (n > SIZE_MAX - total) overflow = true;
        else total += n;
      })) {
    return -1;
  }
  if (overflow || total > size) return -1;
  std::size_t at = 0;
  for_each_chunk(v, major, [&](const std::uint8_t* p, std::size_t n) {
    if (n > 0) std::memcpy(buffer + at, p, n);
    at += n;
  });
  // A text that is not UTF-8 is not a text: every reply would carry it
  // on to apps whose decoder refuses the whole message.
  if (major == cb::kTextString && !common::is_utf8(std::span(buffer, total))) {
    // The copy has already happened by now, so the refused bytes are cleared from the caller's
    // buffer.
    if (total > 0) std::memset(buffer, 0, total);
    return -1;
  }
  // A text that fills the buffer exactly succeeds without a terminator; a caller that needs one
  // must also require the length to be below `size`.
  if (terminate && total < size) buffer[total] = 0;
  if (length != nullptr) *length = total;
  return 0;
}

}  // namespace

int cbor_reader_get_string(const cbor_value_t* v, char* buffer, std::size_t size, std::size_t* length) {
  // A null buffer is accepted only with size 0, where just an empty string can succeed.
  if (buffer == nullptr && size != 0) return -1;
  return copy_string(v, cb::kTextString, reinterpret_cast<std::uint8_t*>(buffer), size, length, true);
}

int cbor_reader_get_binary(const cbor_value_t* v, std::uint8_t* buffer, std::size_t size,
                           std::size_t* length) {
  if (buffer == nullptr && size != 0) return -1;
  return copy_string(v, cb::kByteString, buffer, size, length, false);
}

int cbor_reader_get_long(const cbor_value_t* v, std::int64_t* out) {
  cb::Head h;
  if (!head_at(v->data, v->length, v->offset, &h)) return -1;
  if (h.major == cb::kUnsigned) {
    *out = static_cast<std::int64_t>(h.arg);
  } else if (h.major == cb::kNegative) {
    *out = static_cast<std::int64_t>(~h.arg);
  } else {
    return -1;
  }
  return 0;
}

int cbor_reader_get_int(const cbor_value_t* v, std::int32_t* out) {
  std::int64_t wide = 0;
  // Only the low 32 bits are kept below: 4294967301, which is 2^32 + 5, reads as 5. Use
  // `cbor_reader_get_long` where the full value matters.
  if (cbor_reader_get_long(v, &wide) != 0) return -1;
  *out = static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(wide)));
  return 0;
}

int cbor_reader_get_bool(const cbor_value_t* v, std::uint8_t* out) {
  // Past this test the byte is either 0xF4 or 0xF5, so one comparison tells them apart.
  if (cbor_reader_type(v) != CBOR_TYPE_BOOL) return -1;
  *out = v->data[v->offset] == kTrue ? 1 : 0;
  return 0;
}

int cbor_reader_enter_array(const cbor_value_t* array, cbor_value_t* it) {
  return enter(array, cb::kArray, it);
}

// The cursor alternates between keys and values, so each pair takes two advances.
int cbor_reader_enter_map(const cbor_value_t* map, cbor_value_t* it) { return enter(map, cb::kMap, it); }

// Gives -1 both at the end and on a malformed item; ask `cbor_reader_at_end` first to tell them
// apart.
int cbor_reader_advance(cbor_value_t* it) { return step(it); }

int cbor_reader_at_end(const cbor_value_t* it) { return at_end(it) ? 1 : 0; }

const std::uint8_t* cbor_reader_get_binary_ptr(const cbor_value_t* v, std::size_t* length) {
  cb::Head h;
  // The chunks of an indefinite string are separated by heads, so no single pointer can cover its
  // content and it is refused here.
  if (!head_at(v->data, v->length, v->offset, &h) || h.major != cb::kByteString || h.indefinite) {
    return nullptr;
  }
  std::size_t pos = v->offset + h.size;
  if (h.arg > v->length - pos) return nullptr;
  if (length != nullptr) *length = static_cast<std::size_t>(h.arg);
  // Points into the reader's buffer and lives only as long as it. An empty string still gives a
  // non-null pointer, so null always means failure.
  return v->data + pos;
}

int cbor_reader_get_binary_len(const cbor_value_t* v, std::size_t* length) {
  return cbor_reader_get_binary_ptr(v, length) != nullptr ? 0 : -1;
}

std::size_t cbor_data_size(const std::uint8_t* buffer, std::size_t length) {
  if (buffer == nullptr) return 0;
  return item_size(buffer, length, 0);
}

// ---- Field readers ---------------------------------------------------------

const std::uint8_t* cbor_map_bytes(const cbor_value_t* map, const char* key, std::size_t* length) {
  cbor_value_t v;
  if (cbor_reader_map_find(map, key, &v) != 0) return nullptr;
  return cbor_reader_get_binary_ptr(&v, length);
}

const std::uint8_t* cbor_find_bytes(const std::uint8_t* buffer, std::size_t length, const char* path,
                                    std::size_t* out_length) {
  cbor_reader_t reader;
  cbor_value_t v;
  if (buffer == nullptr || cbor_reader_find(&reader, buffer, length, path, &v) != 0) return nullptr;
  return cbor_reader_get_binary_ptr(&v, out_length);
}

bool cbor_read_bytes_exact(const cbor_value_t* v, std::uint8_t* out, std::size_t size) {
  std::size_t n = 0;
  if (const std::uint8_t* p = cbor_reader_get_binary_ptr(v, &n); p != nullptr) {
    // A definite string of the wrong length returns before `out` is touched, while the chunked
    // path below zeroes it, so don't rely on the contents of `out` after false.
    if (n != size) return false;
    if (size != 0) std::memcpy(out, p, size);
    return true;
  }
  if (cbor_reader_type(v) != CBOR_TYPE_BYTES) return false;
  // A chunked string is gathered by the copy, which may fill part of `out`
  // before it finds the length wrong.
  if (cbor_reader_get_binary(v, out, size, &n) == 0 && n == size) return true;
  if (size != 0) std::memset(out, 0, size);
  return false;
}

bool cbor_map_bytes_exact(const cbor_value_t* map, const char* key, std::uint8_t* out, std::size_t size) {
  cbor_value_t v;
  return cbor_reader_map_find(map, key, &v) == 0 && cbor_read_bytes_exact(&v, out, size);
}

bool cbor_read_text_field(const cbor_value_t* v, char* field, std::size_t field_size) {
  std::size_t n = 0;
  // The strict comparison keeps a byte for the terminator: a field of 8 takes at most 7 bytes of
  // text. One of exactly 8 is copied, then refused and cleared below.
  if (cbor_reader_type(v) == CBOR_TYPE_TEXT && cbor_reader_get_string(v, field, field_size, &n) == 0 &&
      n < field_size) {
    field[n] = '\0';
    return true;
  }
  std::memset(field, 0, field_size);
  return false;
}

bool cbor_read_text_cut(const cbor_value_t* v, char* field, std::size_t field_size, std::size_t max) {
  char tmp[kCborMaxTextCut];
  std::size_t n = 0;
  // One byte more than `max` is offered, and `n` then settles the limit: with `max` 10 an 11-byte
  // text is copied but refused. Too long a text is rejected, not shortened, and `field` is left
  // alone, unlike in `cbor_read_text_field`.
  if (cbor_reader_type(v) != CBOR_TYPE_TEXT || max >= sizeof tmp || cbor_reader_get_string(v, tmp, max + 1, &n) != 0 ||
      n > max) {
    return false;
  }
  quon_text_copy(field, field_size, tmp, n);
  return true;
}

}  // namespace quon
