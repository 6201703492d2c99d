// The core's state files, as it finds them in its folder at start: the
// first input byte picks the file (0 the identity database, 1 the app
// permissions, 2 the contact requests; higher values wrap), the rest is its
// content. Loading never loses the file: afterwards its bytes are still in
// the folder, in place or moved aside. What loads is saved, and the saved
// file loads and saves again to the same bytes.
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
  int (*load)(quon_core_t*);  // negative: the file was refused
  int (*save)(quon_core_t*);  // 0 when written
};

const StateFile kFiles[] = {
    {kQuonIdentityDbFile, quon_identity_index_init, [](quon_core_t* c) { return quon_identity_db_write(c); }},
    {kQuonAppsDbFile, quon_app_db_init, quon_app_db_save},
    {kQuonRequestDbFile, quon_request_db_init, quon_request_db_write},
};

Bytes read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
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
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(content.data()),
                                              static_cast<std::streamsize>(content.size()));
  quon_core_t* core = new_core();
  const int loaded = f.load(core);
  FUZZ_CHECK(kept_somewhere(content));
  std::optional<Bytes> saved;
  if (loaded >= 0 && f.save(core) == 0) saved = read(path);
  free_core(core);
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
