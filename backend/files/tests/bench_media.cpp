// The media scheme's two costly answers against the libraries under them,
// in the same run:
// - a 4000 x 3000 JPEG at "small" against libjpeg-turbo decoding it at 1/8
//   and encoding that result at quality 82 (aim: 0.7 of its speed or better);
// - a 4 MiB video slice from the middle of a 1 GiB blob through the scheme
//   against the container reader reading the same range (aim: 0.8);
// and, alone, what a tiny JPEG that declares a huge picture costs.
// The blob lives in OSTREL_BENCH_DIR, else the temporary directory.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>

#include "backend/files/protocol.h"
#include "backend/files/rendition.h"
#include "backend/files/tests/media_samples.h"

namespace {

namespace fs = std::filesystem;
using backend::files::testing::Bytes;

const Bytes& photo() {
  // Noise over a gradient, so the decoder has real work in every block.
  static const Bytes b = [] {
    Bytes rgb = backend::files::testing::gradient_rgb(4000, 3000);
    std::mt19937 rng(3);
    for (auto& v : rgb) v = static_cast<std::uint8_t>(v / 2 + (rng() & 63));
    return backend::files::testing::make_jpeg(rgb, 4000, 3000, nullptr, 90);
  }();
  return b;
}

// The "[resize]" line of every rendition, kept out of the report.
class QuietStderr {
 public:
  QuietStderr() : saved_(::dup(2)) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    ::close(null);
  }
  ~QuietStderr() {
    ::dup2(saved_, 2);
    ::close(saved_);
  }

 private:
  int saved_;
};

void BM_RenditionSmall(benchmark::State& state) {
  const Bytes& jpeg = photo();
  QuietStderr quiet;
  for (auto _ : state) {
    auto out = backend::files::make_rendition(jpeg, 360, false);
    if (!out) state.SkipWithError(out.error().c_str());
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_RenditionSmall)->Unit(benchmark::kMillisecond);

void BM_LibjpegEighthAndEncode(benchmark::State& state) {
  const Bytes& jpeg = photo();
  for (auto _ : state) {
    jpeg_decompress_struct d;
    jpeg_error_mgr err;
    d.err = jpeg_std_error(&err);
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, jpeg.data(), jpeg.size());
    jpeg_read_header(&d, TRUE);
    d.out_color_space = JCS_RGB;
    d.scale_num = 1;
    d.scale_denom = 8;
    jpeg_start_decompress(&d);
    Bytes rgb(static_cast<std::size_t>(d.output_width) * d.output_height * 3);
    while (d.output_scanline < d.output_height) {
      JSAMPROW row = &rgb[static_cast<std::size_t>(d.output_scanline) * d.output_width * 3];
      jpeg_read_scanlines(&d, &row, 1);
    }
    const std::uint32_t w = d.output_width;
    const std::uint32_t h = d.output_height;
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
    auto out = backend::files::encode_jpeg_q82(backend::files::Picture{w, h, std::move(rgb)});
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_LibjpegEighthAndEncode)->Unit(benchmark::kMillisecond);

// A progressive JPEG of a few hundred bytes that declares 8000 x 8000:
// refused from its header and its size (decoded, it took the coefficients
// of the whole picture, 380 MB, and seconds of a pool thread).
void BM_RenditionOfATinyJpegDeclaringAHugePicture(benchmark::State& state) {
  const Bytes jpeg = backend::files::testing::with_jpeg_sides(
      backend::files::testing::make_jpeg(backend::files::testing::gradient_rgb(16, 16), 16, 16, nullptr, 90, true), 8000,
      8000);
  for (auto _ : state) {
    auto out = backend::files::make_rendition(jpeg, 360, false);
    if (out) state.SkipWithError("a picture was made of it");
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_RenditionOfATinyJpegDeclaringAHugePicture)->Unit(benchmark::kMicrosecond);

struct Video {
  fs::path dir;
  std::shared_ptr<backend::files::BlobStore> store;
  backend::files::AppFiles app;
  std::string hash;

  Video() {
    const char* base = std::getenv("OSTREL_BENCH_DIR");
    std::string tmpl = ((base != nullptr ? fs::path(base) : fs::temp_directory_path()) / "bench-media-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir = tmpl;
    std::array<std::uint8_t, 32> key;
    key.fill(9);
    store = *backend::files::BlobStore::create(dir / "files", key);
    app.set_store(store);
    auto ingest = store->begin();
    Bytes piece(1 << 20);
    std::mt19937_64 rng(1);
    for (int i = 0; i < 1024; ++i) {
      for (auto& v : piece) v = static_cast<std::uint8_t>(rng());
      if (!ingest->write_all(piece)) std::abort();
    }
    hash = std::move(*ingest).finish("v.mp4", "video/mp4")->hash;
  }
  ~Video() {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
};

Video& video() {
  static Video v;
  return v;
}

constexpr std::uint64_t kMiddle = std::uint64_t{512} << 20;

void BM_VideoSliceThroughScheme(benchmark::State& state) {
  Video& v = video();
  const backend::files::ProtocolRequest request{"", "video", "/" + v.hash, {{"Range", "bytes=536870912-"}}};
  for (auto _ : state) {
    auto r = backend::files::serve_protocol(v.app, request);
    if (r.status != 206 || r.body.size() != backend::files::kVideoSlice) state.SkipWithError("wrong answer");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * backend::files::kVideoSlice);
}
BENCHMARK(BM_VideoSliceThroughScheme)->Unit(benchmark::kMillisecond);

void BM_VideoSliceContainerReader(benchmark::State& state) {
  Video& v = video();
  for (auto _ : state) {
    auto reader = v.store->open(v.hash);
    Bytes out(backend::files::kVideoSlice);
    reader->seek(kMiddle);
    std::size_t got = 0;
    while (got < out.size()) {
      auto n = reader->read(std::span<std::uint8_t>(out).subspan(got));
      if (!n || *n == 0) break;
      got += *n;
    }
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * backend::files::kVideoSlice);
}
BENCHMARK(BM_VideoSliceContainerReader)->Unit(benchmark::kMillisecond);

}  // namespace
