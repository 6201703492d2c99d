/*
 * Builds the program's fixed context out of compile-time literals. generated_context fills the
 * configuration, sends the dev server address and the version through the strict parsers below,
 * takes over the asset source and asks for the access authority last; the first step that fails
 * ends it with that step's error. create_context_on_thread runs such a factory on a thread with a
 * fixed stack size and hands the result back across the join.
 */
#include "shell/config.h"

#include <pthread.h>

#include <charconv>
#include <cstring>
#include <optional>

#include <fmt/format.h>

namespace shell {

namespace {

constexpr std::string_view kProduct = "Ostrel";
constexpr std::string_view kVersion = "0.1.22";
constexpr std::string_view kIdentifier = "org.ostrel.Ostrel";
constexpr std::string_view kDevServer = "http://localhost:1430/";
// Both thread creation errors spell this size out as 8MiB, so a change here has to reach their
// text too.
constexpr std::size_t kContextStack = 8 * 1024 * 1024;

// A filled disc in the product's colour on a transparent square: the
// corners stay fully transparent.
constexpr WindowIcon make_icon() {
  WindowIcon icon{};
  // Doubled coordinates keep the centre, 15.5, in whole numbers: dx and dy run over the odd values
  // from -31 to 31.
  constexpr int c2 = kIconSize - 1;  // twice the centre, in pixel units
  for (int y = 0; y < kIconSize; ++y) {
    for (int x = 0; x < kIconSize; ++x) {
      const int dx = 2 * x - c2;
      const int dy = 2 * y - c2;
      const int d2 = dx * dx + dy * dy;  // four times the squared distance
      const std::size_t at = static_cast<std::size_t>((y * kIconSize + x) * 4);
      // The limits are doubled radii: the disc ends at 15 pixels and the ring covers what lies
      // beyond 11. A corner gives 961 + 961 = 1922, over 900, and keeps the zeros of icon{}, alpha
      // included; x = y = 15 gives 2 and gets the inner colour.
      if (d2 > 30 * 30) continue;
      const bool ring = d2 > 22 * 22;
      icon[at + 0] = ring ? 0x1f : 0x3b;
      icon[at + 1] = ring ? 0x4e : 0x82;
      icon[at + 2] = ring ? 0x79 : 0xc4;
      icon[at + 3] = 0xff;
    }
  }
  return icon;
}

// Static storage: every context can point at it, and nobody frees it.
constexpr WindowIcon kIcon = make_icon();

// Accepts plain decimal digits only: "0" passes, "" and "01" do not. For an unsigned value
// from_chars takes no sign or space; it reports overflow through ec, and text left over, as in
// "80a", shows in end.
std::optional<unsigned> parse_number(std::string_view text) {
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Relies on the defaults of WindowConfig for the rest: no window manager title bar and file drop
// on, the reverse of dashboard_window.
WindowConfig main_window() {
  WindowConfig w;
  w.label = "main";
  w.create_at_start = true;
  w.page = "index.html";
  w.title = std::string(kProduct);
  w.width = 1200;
  w.height = 800;
  return w;
}

}  // namespace

WindowConfig dashboard_window() {
  WindowConfig w;
  w.label = "dashboard";
  w.create_at_start = false;
  w.page = "dashboard/";
  w.title = "Quon Dashboard";
  w.width = 1000;
  w.height = 760;
  w.decorated = true;
  w.file_drop = false;
  return w;
}

const WindowIcon& default_window_icon() { return kIcon; }

std::expected<DevServer, std::string> parse_dev_server(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (!url.starts_with(kScheme)) return std::unexpected(fmt::format("dev server {}: not an http URL", url));
  std::string_view rest = url.substr(kScheme.size());
  const std::size_t slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  const std::string path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  // The last colon splits host from port, so "[::1]:1430" keeps its inner colons in the host.
  const std::size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::unexpected(fmt::format("dev server {}: no host and port", url));
  const auto port = parse_number(authority.substr(colon + 1));
  if (!port || *port == 0 || *port > 65535) return std::unexpected(fmt::format("dev server {}: bad port", url));
  return DevServer{std::string(authority.substr(0, colon)), static_cast<int>(*port), path};
}

std::expected<SemVer, std::string> parse_version(std::string_view text) {
  SemVer v;
  unsigned* parts[] = {&v.major, &v.minor, &v.patch};
  std::string_view rest = text;
  for (std::size_t i = 0; i < 3; ++i) {
    const std::size_t dot = i < 2 ? rest.find('.') : rest.size();
    if (dot == std::string_view::npos) return std::unexpected(fmt::format("version {}: not MAJOR.MINOR.PATCH", text));
    const auto n = parse_number(rest.substr(0, dot));
    if (!n) return std::unexpected(fmt::format("version {}: not MAJOR.MINOR.PATCH", text));
    *parts[i] = *n;
    rest = i < 2 ? rest.substr(dot + 1) : std::string_view();
  }
  return v;
}

std::expected<Context, std::string> generated_context(std::unique_ptr<const AssetSource> assets) {
  Context context;
  AppConfig& c = context.config;
  c.product_name = std::string(kProduct);
  c.main_binary_name = std::string(kProduct);
  c.version = std::string(kVersion);
  c.identifier = std::string(kIdentifier);
  c.windows.push_back(main_window());
  auto dev = parse_dev_server(kDevServer);
  if (!dev) return std::unexpected(dev.error());
  c.dev_server = std::move(*dev);
  c.frontend_dist = "../webui/dist";
  c.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico"};
  c.minimum_system_version = "15.0";

  // The context owns the assets from here on; an error return below destroys them with it.
  context.assets = std::move(assets);
  context.icon = &kIcon;

  PackageInfo& p = context.package;
  p.name = std::string(kProduct);
  // Parsed from the same literal as config.version, so the text and the numbers cannot drift
  // apart.
  auto version = parse_version(kVersion);
  if (!version) return std::unexpected(version.error());
  p.version = *version;
  p.authors = {"The Ostrel developers"};
  p.description = "Ostrel: the Ostrel backend on the Quon app base, as a desktop program";
  p.crate_name = "ostrel-backend";

  auto authority = access::AccessAuthority::application();
  if (!authority) return std::unexpected(authority.error());
  context.access = std::make_shared<const access::AccessAuthority>(std::move(*authority));
  return context;
}

namespace {

// Lives in the frame of create_context_on_thread and is shared with the new thread by pointer.
// result stays empty until the factory has returned.
struct ContextJob {
  const ContextFactory* make;
  std::optional<std::expected<Context, std::string>> result;
};

void* run_context_job(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  job->result.emplace((*job->make)());
  return nullptr;
}

}  // namespace

std::expected<Context, std::string> create_context_on_thread(const ContextFactory& make) {
  pthread_attr_t attr;
  if (int rc = ::pthread_attr_init(&attr); rc != 0) {
    return std::unexpected(fmt::format("unable to create thread with 8MiB stack: {}", std::strerror(rc)));
  }
  ContextJob job{&make, std::nullopt};
  pthread_t thread;
  // pthread calls return their error code instead of setting errno, so rc goes to strerror. A
  // refused stack size skips the creation, and its code is the one reported.
  int rc = ::pthread_attr_setstacksize(&attr, kContextStack);
  if (rc == 0) rc = ::pthread_create(&thread, &attr, run_context_job, &job);
  ::pthread_attr_destroy(&attr);
  if (rc != 0) return std::unexpected(fmt::format("unable to create thread with 8MiB stack: {}", std::strerror(rc)));
  ::pthread_setname_np(thread, "ostrel-context");
  if (rc = ::pthread_join(thread, nullptr); rc != 0) {
    return std::unexpected(fmt::format("join context thread: {}", std::strerror(rc)));
  }
  // The join has ordered the thread's write of result before this read. It is moved because a
  // Context holds a unique_ptr and cannot be copied.
  return std::move(*job.result);
}

}  // namespace shell
