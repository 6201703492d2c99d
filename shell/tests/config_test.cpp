// The configuration as literal data, the context built on its own thread,
// and the literals' readers.
#include <gtest/gtest.h>
#include <pthread.h>

#include "shell/config.h"

namespace shell {
namespace {

// Pins the generated configuration to its expected literals, then checks the helper that builds a
// context on another thread and the readers for versions and dev server addresses. Two tests hand
// generated_context a one-page asset source, so the context can be built without the real front
// end. The thread test passes that same builder through the helper, then a builder that fails.
class OneFile final : public AssetSource {
 public:
  std::optional<ServedAsset> serve(std::string_view path) const override {
    // The match is exact, leading slash included: "/index.html" is served, while "index.html", the
    // form the window's page field uses, gives nullopt.
    if (path != "/index.html") return std::nullopt;
    return ServedAsset{200, "text/html", {'h', 'i'}, {}};
  }
};

TEST(Config, OneMainWindowAndTheProductsNamesAndVersion) {
  auto context = generated_context(std::make_unique<OneFile>());
  ASSERT_TRUE(context) << context.error();
  const AppConfig& c = context->config;
  EXPECT_EQ(c.product_name, "Ostrel");
  EXPECT_EQ(c.main_binary_name, "Ostrel");
  EXPECT_EQ(c.version, "0.1.22");
  EXPECT_FALSE(c.content_security_policy);
  EXPECT_FALSE(c.global_script_object);
  EXPECT_EQ(c.dev_server.host, "localhost");
  EXPECT_EQ(c.dev_server.port, 1430);
  EXPECT_EQ(c.frontend_dist, "../webui/dist");
  EXPECT_EQ(c.icons.size(), 5u);
  // Fatal on a mismatch, because windows[0] is read next and an empty list would make that
  // undefined.
  ASSERT_EQ(c.windows.size(), 1u);
  const WindowConfig& w = c.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.page, "index.html");
  EXPECT_EQ(w.title, "Ostrel");
  EXPECT_EQ(w.width, 1200);
  EXPECT_EQ(w.height, 800);
  EXPECT_FALSE(w.decorated) << "the page draws its own top bar";
  EXPECT_TRUE(w.resizable && w.visible && w.focused && w.file_drop && w.create_at_start);
  EXPECT_FALSE(w.maximized || w.fullscreen);

  EXPECT_EQ(context->package.name, "Ostrel");
  EXPECT_EQ(context->package.version.major, 0u);
  EXPECT_EQ(context->package.version.minor, 1u);
  EXPECT_EQ(context->package.version.patch, 22u);
  ASSERT_TRUE(context->assets);
  EXPECT_TRUE(context->assets->serve("/index.html"));

  // The icon: 32 x 32 RGBA in constant data, transparent corners.
  ASSERT_EQ(context->icon, &default_window_icon());
  const WindowIcon& icon = *context->icon;
  EXPECT_EQ(icon.size(), 4096u);
  // Pixels 0, 31, 992 and 1023 are the corners in row order. Four bytes each with alpha last puts
  // the final check at 1023 * 4 + 3 = 4095, the last byte.
  for (int at : {0, 31, 31 * 32, 32 * 32 - 1}) EXPECT_EQ(icon[static_cast<std::size_t>(at) * 4 + 3], 0) << at;
  EXPECT_EQ(icon[(16 * 32 + 16) * 4 + 3], 0xff);
}

TEST(Config, ContextIsBuiltOnAThreadWithAnEightMebibyteStack) {
  std::size_t stack = 0;
  bool other_thread = false;
  const pthread_t caller = pthread_self();
  // The callable writes the captured locals from the other thread, so it must have finished before
  // the helper returns and they are read.
  auto context = create_context_on_thread([&]() -> std::expected<Context, std::string> {
    pthread_attr_t attr;
    // Fills attr with the running thread's actual attributes, which is why attr needs no init but
    // must be destroyed.
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    other_thread = !pthread_equal(pthread_self(), caller);
    return generated_context(std::make_unique<OneFile>());
  });
  ASSERT_TRUE(context) << context.error();
  EXPECT_TRUE(other_thread);
  EXPECT_GE(stack, 8u * 1024 * 1024);
  EXPECT_EQ(context->config.windows.size(), 1u);

  // A builder's error must come back across the thread with its text unchanged.
  auto failed = create_context_on_thread([]() -> std::expected<Context, std::string> {
    return std::unexpected(std::string("no context"));
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "no context");
}

TEST(Config, LiteralReaders) {
  struct Case {
    const char* text;
    bool ok;
  };
  // A lone zero is a valid part, but "01" is not.
  const Case versions[] = {{"0.1.22", true}, {"1.0.0", true},  {"0.1", false},    {"0.1.22-rc1", false},
                           {"01.1.1", false}, {"a.b.c", false}, {"0.1.22.3", false}, {"", false}};
  for (const Case& c : versions) EXPECT_EQ(parse_version(c.text).has_value(), c.ok) << c.text;
  // The port must be explicit and nonzero, and 70000 exceeds the 65535 maximum.
  const Case urls[] = {{"http://localhost:1430/", true}, {"http://localhost:1430", true}, {"https://x:1/", false},
                       {"http://localhost/", false},     {"http://:80/", false},           {"http://h:0/", false},
                       {"http://h:70000/", false}};
  for (const Case& c : urls) EXPECT_EQ(parse_dev_server(c.text).has_value(), c.ok) << c.text;
}

}  // namespace
}  // namespace shell
