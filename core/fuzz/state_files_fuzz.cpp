// The core's state files, as it finds them in its folder at start: the
// first input byte picks the file (0 the identity database, 1 the app
// permissions, 2 the contact requests; higher values wrap), the rest is its
// content. Loading never loses the file: afterwards its bytes are still in
// the folder, in place or moved aside, and a file refused after it in the
// same folder (within the same second, as a rule) is kept beside it, not
// over it. A file that loads is one CBOR item that fills it (an app
// database of four bytes or fewer counts as empty). What loads is saved,
// and the saved file loads and saves again to the same bytes.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "common/fuzz/fuzz.h"
#include "core/core.h"
#include "core/fuzz/core_fuzz.h"

namespace fs = std::filesystem;
using namespace quon;
using Bytes = std::vector<std::uint8_t>;

namespace {

struct StateFile {
  const char* name;
  std::size_t empty_below;  // sizes up to this load as nothing
  int (*load)(quon_core_t*);  // negative: the file was refused
  int (*save)(quon_core_t*);  // 0 when written
};

const StateFile kFiles[] = {
    {kQuonIdentityDbFile, 0, quon_identity_index_init, [](quon_core_t* c) { return quon_identity_db_write(c); }},
    {kQuonAppsDbFile, 4, quon_app_db_init, quon_app_db_save},
    {kQuonRequestDbFile, 0, quon_request_db_init, quon_request_db_write},
};

Bytes read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The harness's own write: a folder that refuses it says nothing of the
// core, and stops the run under its own name.
void put(const fs::path& path, const Bytes& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
  out.close();
  FUZZ_CHECK(out.good() && read(path) == content);
}

bool kept_somewhere(const Bytes& original) {
  for (const auto& e : fs::directory_iterator(ostrel_fuzz::scratch_folder())) {
    if (e.is_regular_file() && read(e.path()) == original) return true;
  }
  return false;
}

quon_core_t* new_core() {
  auto* core = static_cast<quon_core_t*>(std::calloc(1, sizeof(quon_core_t)));
  quon_core_base_init(core);
  FUZZ_CHECK(quon_core_set_dir(core, ostrel_fuzz::scratch_folder().c_str()) == 0);
  return core;
}

void free_core(quon_core_t* core) {
  quon_core_base_free(core);
  std::free(core);
}

// Loads the file into a new core and saves it; the saved bytes, or none
// when the file was refused.
std::optional<Bytes> load_and_save(const StateFile& f, const Bytes& content) {
  ostrel_fuzz::clear_scratch_folder();
  const fs::path path = ostrel_fuzz::scratch_folder() / f.name;
  put(path, content);
  quon_core_t* core = new_core();
  const int loaded = f.load(core);
  FUZZ_CHECK(kept_somewhere(content));
  const bool in_place = fs::exists(path);
  if (loaded >= 0 && in_place && content.size() > f.empty_below) {
    FUZZ_CHECK(cbor_data_size(content.data(), content.size()) == content.size());
  }
  std::optional<Bytes> saved;
  if (loaded >= 0 && f.save(core) == 0) saved = read(path);
  free_core(core);

  // Moved aside: another file in its place, refused as well when the one
  // byte more does not complete it, stays beside it.
  if (!in_place) {
    Bytes next = content;
    next.push_back(0xff);
    put(path, next);
    core = new_core();
    (void)f.load(core);
    free_core(core);
    FUZZ_CHECK(kept_somewhere(content) && kept_somewhere(next));
  }
  return saved;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::install_quiet_hooks();
  ostrel_fuzz::Input in(data, size);
  const StateFile& f = kFiles[in.byte() % std::size(kFiles)];
  const Bytes content(in.rest().begin(), in.rest().end());

  auto first = load_and_save(f, content);
  if (first) {
    auto second = load_and_save(f, *first);
    FUZZ_CHECK(second.has_value() && *second == *first);
  }
  ostrel_fuzz::clear_scratch_folder();
  return 0;
}
