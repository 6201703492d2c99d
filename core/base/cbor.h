// The core's CBOR writer and reader: a thin layer over the project's codec
// (common/cbor.h head routines) that works only on buffers the caller owns.
//
// The writer appends keyed values to nested maps and arrays with one sticky
// error flag; every container it opens has indefinite length (0x9F/0xBF ...
// 0xFF). The reader finds a value by a dotted path of map keys and array
// indices ("hosts.0.transports.0", "0.luid") and reads it as a typed value;
// it accepts definite and indefinite lengths alike. Neither side allocates.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quon {

// Levels of nesting a writer can hold open (level 0 is the first container).
inline constexpr int kCborWriterLevels = 16;
// Paths handed to cbor_reader_find must be shorter than this.
inline constexpr std::size_t kCborMaxPath = 256;

// Type codes of cbor_reader_type.
enum : std::uint8_t {
  CBOR_TYPE_INTEGER = 0x00,
  CBOR_TYPE_BYTES = 0x40,
  CBOR_TYPE_TEXT = 0x60,
  CBOR_TYPE_ARRAY = 0x80,
  CBOR_TYPE_MAP = 0xA0,
  CBOR_TYPE_TAG = 0xC0,
  CBOR_TYPE_SIMPLE = 0xE0,
  CBOR_TYPE_BOOL = 0xF5,
  CBOR_TYPE_NULL = 0xF6,
  CBOR_TYPE_UNDEFINED = 0xF7,
  CBOR_TYPE_HALF = 0xF9,
  CBOR_TYPE_FLOAT = 0xFA,
  CBOR_TYPE_DOUBLE = 0xFB,
  CBOR_TYPE_INVALID = 0xFF,
};

// ---- Writer --------------------------------------------------------------

struct cbor_writer_t {
  std::size_t used;                       // bytes written from the buffer's start
  std::uint8_t is_array[kCborWriterLevels];
  std::int32_t depth;                     // innermost open level, -1 when none
  std::uint8_t* buffer;
  std::size_t size;
  std::int32_t error;                     // 0, or -1 after the first failure
};

// Clears the writer and opens a top-level map at level 0.
int cbor_writer_init(cbor_writer_t* w, std::uint8_t* buffer, std::size_t size);
// Clears the writer with no container open, for one top-level value.
int cbor_writer_init_value(cbor_writer_t* w, std::uint8_t* buffer, std::size_t size);

// Top-level values; only with no container open.
int cbor_write_bool(cbor_writer_t* w, bool value);
int cbor_write_string(cbor_writer_t* w, const char* text);
int cbor_write_null(cbor_writer_t* w);
int cbor_write_array_begin(cbor_writer_t* w);
int cbor_write_map_begin(cbor_writer_t* w);

// A text key, then the value, into the innermost container.
int cbor_append_string(cbor_writer_t* w, const char* key, const char* text);
int cbor_append_binary(cbor_writer_t* w, const char* key, const std::uint8_t* bytes, std::size_t length);
int cbor_append_int(cbor_writer_t* w, const char* key, std::int32_t value);
int cbor_append_long(cbor_writer_t* w, const char* key, std::int64_t value);
int cbor_append_bool(cbor_writer_t* w, const char* key, bool value);
// The key, then `item` (one encoded CBOR item) unchanged.
int cbor_append_raw(cbor_writer_t* w, const char* key, const std::uint8_t* item, std::size_t length);

// Open a map or array one level deeper; the key is written only when the
// current container is a map.
int cbor_append_start_object(cbor_writer_t* w, const char* key);
int cbor_append_start_array(cbor_writer_t* w, const char* key);
// Opens a map as the next element of the current array.
int cbor_append_start_object_elem(cbor_writer_t* w);
// Either closes the innermost container of either kind (not level 0).
int cbor_append_finish_object(cbor_writer_t* w);
int cbor_append_finish_array(cbor_writer_t* w);

// Elements without a key.
int cbor_append_string_elem(cbor_writer_t* w, const char* text);
int cbor_append_binary_elem(cbor_writer_t* w, const std::uint8_t* bytes, std::size_t length);
int cbor_append_raw_elem(cbor_writer_t* w, const std::uint8_t* item, std::size_t length);

// Closes everything still open; the encoded length, or 0 on error.
std::size_t cbor_writer_finish(cbor_writer_t* w);
std::uint8_t* cbor_writer_data(cbor_writer_t* w);

// ---- Definite-length sink ------------------------------------------------

// Appends items whose heads the caller writes with their counts, for bytes
// that must come out exactly so (signed documents, the identity file). It
// only fills the caller's buffer; running out of room sets `overflow`, which
// sticks. Start it as {buffer, capacity, 0, false}; {nullptr, SIZE_MAX, 0,
// false} only counts the bytes.
struct cbor_sink_t {
  std::uint8_t* buf;
  std::size_t cap;
  std::size_t len;
  bool overflow;

  void put(const void* p, std::size_t n);
  // A head of the major type (common::cbor::kMap ...) with its argument.
  void head(std::uint8_t major, std::uint64_t arg);
  void text(const char* s, std::size_t n);
  void text(const char* s);
  // The text of a fixed NUL-terminated field.
  void field(const char* f, std::size_t size);
  void bytes(const std::uint8_t* p, std::size_t n);
  void boolean(bool b);
  void uint(std::uint64_t v);
};

// ---- Reader --------------------------------------------------------------

// A position in the caller's buffer: one item, or, inside a container
// entered with cbor_reader_enter_array, the current element.
struct cbor_value_t {
  const std::uint8_t* data;
  std::size_t length;       // of the whole buffer
  std::size_t offset;       // where the item's head starts
  std::uint64_t remaining;  // elements left in the container, this one included
  std::uint8_t indefinite;  // the container ends with a break byte instead
};

struct cbor_reader_t {
  const std::uint8_t* data;
  std::size_t length;
  cbor_value_t value;       // the top-level item
  std::int32_t error;       // 0, or -1 after a failed start
};

// Starts on the buffer; the first item must be a map or an array.
int cbor_reader_init(cbor_reader_t* r, const std::uint8_t* buffer, std::size_t length);
// The value at the dotted path ("" is the top-level item).
int cbor_reader_find(cbor_reader_t* r, const std::uint8_t* buffer, std::size_t length, const char* path,
                     cbor_value_t* out);
// Element `index` of a top-level array.
int cbor_reader_array_at(cbor_reader_t* r, const std::uint8_t* buffer, std::size_t length, int index,
                         cbor_value_t* out);
// The value under the text key `key` of a map value.
int cbor_reader_map_find(const cbor_value_t* map, const char* key, cbor_value_t* out);

std::uint8_t cbor_reader_type(const cbor_value_t* v);

// Copies a text (adding a NUL only when there is room) or byte string;
// contents longer than the buffer fail. `length` receives the contents'
// length.
int cbor_reader_get_string(const cbor_value_t* v, char* buffer, std::size_t size, std::size_t* length);
int cbor_reader_get_binary(const cbor_value_t* v, std::uint8_t* buffer, std::size_t size,
                           std::size_t* length);
// Integers; a negative CBOR integer n reads as -1 - n. The 32-bit form keeps
// the low 32 bits without a range check.
int cbor_reader_get_int(const cbor_value_t* v, std::int32_t* out);
int cbor_reader_get_long(const cbor_value_t* v, std::int64_t* out);
int cbor_reader_get_bool(const cbor_value_t* v, std::uint8_t* out);

// Array iteration: the iterator starts at the first element.
int cbor_reader_enter_array(const cbor_value_t* array, cbor_value_t* it);
// Map iteration: keys and values alternate, starting with the first key.
int cbor_reader_enter_map(const cbor_value_t* map, cbor_value_t* it);
int cbor_reader_advance(cbor_value_t* it);
// 1 when the container has no further element.
int cbor_reader_at_end(const cbor_value_t* it);

// Definite-length byte strings read in place.
int cbor_reader_get_binary_len(const cbor_value_t* v, std::size_t* length);
const std::uint8_t* cbor_reader_get_binary_ptr(const cbor_value_t* v, std::size_t* length);

// Bytes taken by the first complete, well-formed item; 0 when the buffer
// ends inside it or it is malformed.
std::size_t cbor_data_size(const std::uint8_t* buffer, std::size_t length);

// ---- Field readers ---------------------------------------------------------
//
// The shapes the core's records and arguments read again and again; one
// place decides what a field that is missing, of another type or too long
// turns into.

// The byte string under `key` of a map (or at `path` of a buffer), read in
// place; null when it is missing or not a definite-length byte string.
const std::uint8_t* cbor_map_bytes(const cbor_value_t* map, const char* key, std::size_t* length);
const std::uint8_t* cbor_find_bytes(const std::uint8_t* buffer, std::size_t length, const char* path,
                                    std::size_t* out_length);

// A byte string of exactly `size` bytes into `out`. A definite length is
// checked before anything is copied, so `out` is left as it was; a chunked
// string that turns out of another length leaves `out` zeroed. False when
// `v` is not such a byte string.
bool cbor_read_bytes_exact(const cbor_value_t* v, std::uint8_t* out, std::size_t size);
// The same for the value under `key` of a map.
bool cbor_map_bytes_exact(const cbor_value_t* map, const char* key, std::uint8_t* out, std::size_t size);

// A text of at most field_size - 1 bytes into a fixed field, terminated;
// anything else (another type, a longer text) leaves the field empty and
// returns false.
bool cbor_read_text_field(const cbor_value_t* v, char* field, std::size_t field_size);

// A text of at most `max` bytes (max < kCborMaxTextCut) copied into a fixed
// field, cut at the last whole character that fits (quon_text_copy). False,
// with the field untouched, when `v` is not such a text.
inline constexpr std::size_t kCborMaxTextCut = 1024;
bool cbor_read_text_cut(const cbor_value_t* v, char* field, std::size_t field_size, std::size_t max);

// Calls fn(element) for each element of an array, fn(key, value) for each
// entry of a map, until fn returns false. False when the container is not
// one of that kind, is malformed, or fn stopped the walk.
template <typename Fn>
bool cbor_each_element(const cbor_value_t* array, Fn&& fn) {
  cbor_value_t it;
  if (cbor_reader_type(array) != CBOR_TYPE_ARRAY || cbor_reader_enter_array(array, &it) != 0) return false;
  while (!cbor_reader_at_end(&it)) {
    if (!fn(&it)) return false;
    if (cbor_reader_advance(&it) != 0) return false;
  }
  return true;
}

template <typename Fn>
bool cbor_each_entry(const cbor_value_t* map, Fn&& fn) {
  cbor_value_t it;
  if (cbor_reader_type(map) != CBOR_TYPE_MAP || cbor_reader_enter_map(map, &it) != 0) return false;
  while (!cbor_reader_at_end(&it)) {
    cbor_value_t key = it;
    if (cbor_reader_advance(&it) != 0 || cbor_reader_at_end(&it)) return false;
    cbor_value_t value = it;
    if (!fn(&key, &value)) return false;
    if (cbor_reader_advance(&it) != 0) return false;
  }
  return true;
}

}  // namespace quon
