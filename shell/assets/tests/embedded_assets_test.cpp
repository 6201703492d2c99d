// The app origin's answers from the table the build generated from webui/.
#include "shell/assets/embedded_assets.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "common/crypto.h"

namespace shell {
namespace {

// Copies by length, so zero bytes inside a body survive and binary files compare correctly as
// strings.
std::string text_of(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The expected body for a stored path, decompressed here directly so that serve() is checked
// against a second route to the same bytes. A missing entry and a stream that fails to decompress
// both come back empty, which then differs from a non-empty answer.
std::vector<std::uint8_t> stored(const AssetTable& table, std::string_view path) {
  EmbeddedAssets assets(table);
  const AssetEntry* e = assets.find(path);
  if (e == nullptr) return {};
  auto body = brotli_decompress(table.compressed(*e), e->compressed_size);
  return body ? *body : std::vector<std::uint8_t>{};
}

// Standard base64 with padding, the form a 'sha256-...' source in a content security policy takes.
std::string base64(std::span<const std::uint8_t> in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < in.size(); i += 3) {
    // Up to three bytes are packed into 24 bits, the first one highest; absent bytes stay zero.
    // The single byte 0x4D gives 0x4D0000, whose top two 6-bit groups are 19 and 16, so the output
    // is "TQ==".
    std::uint32_t n = in[i] << 16;
    if (i + 1 < in.size()) n |= in[i + 1] << 8;
    if (i + 2 < in.size()) n |= in[i + 2];
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    // The third character needs a second input byte and the fourth a third one; otherwise '='
    // keeps the group at four characters.
    out += i + 1 < in.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += i + 2 < in.size() ? kAlphabet[n & 63] : '=';
  }
  return out;
}

// Walks the whole generated table and checks each entry alone and against the others: unique
// absolute path, findable, intact stream, known media type.
TEST(EmbeddedAssetTable, EveryEntryIsFoundAndDecompressesToItsRecordedSize) {
  const AssetTable& table = embedded_asset_table();
  EmbeddedAssets assets(table);
  ASSERT_FALSE(table.entries.empty());
  std::set<std::string_view> paths;
  std::size_t fonts = 0;
  for (const AssetEntry& e : table.entries) {
    SCOPED_TRACE(std::string(e.path));
    EXPECT_TRUE(e.path.starts_with('/'));
    // insert() reports false for a path seen before, so a duplicate entry fails here.
    EXPECT_TRUE(paths.insert(e.path).second);
    // Compares addresses: find() has to return the table's own entry, not an equal copy or another
    // entry with the same content.
    EXPECT_EQ(assets.find(e.path), &e);
    auto body = brotli_decompress(table.compressed(e), e.compressed_size);
    // Must stop the test on failure, because the next line dereferences the body.
    ASSERT_TRUE(body.has_value()) << body.error();
    EXPECT_EQ(body->size(), e.size);
    // This is the type given to unknown extensions, so a new kind of file in the web UI fails here
    // until media_type() knows it.
    EXPECT_NE(media_type(e.path), "application/octet-stream");
    // Matches the app's and the dashboard's font files alike, so the total expected below is 84 +
    // 42 = 126.
    if (e.path.find("/inter-") != std::string_view::npos) ++fonts;
  }
  // Inter in 7 subsets x 3 weights x WOFF2 and WOFF: upright and italic for
  // the app, upright only for the dashboard.
  EXPECT_EQ(fonts, 7u * 3 * 2 * 2 + 7u * 3 * 2);
  for (std::string_view required : {"/index.html", "/dashboard/index.html", "/app-map.json", "/ostrel-icon.png",
                                    "/dashboard/icon.png", "/ostrel.svg"}) {
    EXPECT_TRUE(paths.contains(required)) << required;
  }
}

// Runs requests through the candidate order: the key itself, the key with ".html", the key with
// "/index.html", then the app's "/index.html". A request that matches none of the first three
// still gets status 200 with the app's entry document.
TEST(EmbeddedAssetTable, LookupRules) {
  const AssetTable& table = embedded_asset_table();
  EmbeddedAssets assets(table);
  struct Case {
    const char* request;
    const char* served;  // the stored path whose bytes come back
    const char* mime;
  };
  // Some rows reach "/index.html" only by the last candidate. "/dashboard/people" falls back to
  // the app's document, not the dashboard's. "/INDEX.HTML" is no case-insensitive match, as
  // "/Ostrel-Icon.png" shows by not getting the icon. In "/ostrel-icon.png%3Fv=2" the decoded '?'
  // is part of the name, so no icon is found either.
  const Case cases[] = {
      {"/", "/index.html", "text/html"},
      {"", "/index.html", "text/html"},
      {"/index.html", "/index.html", "text/html"},
      {"/index", "/index.html", "text/html"},
      {"/dashboard", "/dashboard/index.html", "text/html"},
      {"/dashboard/", "/dashboard/index.html", "text/html"},
      {"/dashboard/index", "/dashboard/index.html", "text/html"},
      {"/dashboard/people", "/index.html", "text/html"},
      {"/dashboard/icon.png", "/dashboard/icon.png", "image/png"},
      {"/INDEX.HTML", "/index.html", "text/html"},
      {"/Ostrel-Icon.png", "/index.html", "text/html"},
      {"/ostrel-icon.png", "/ostrel-icon.png", "image/png"},
      {"/ostrel-icon.png?v=2", "/ostrel-icon.png", "image/png"},
      {"/ostrel-icon.png#top", "/ostrel-icon.png", "image/png"},
      {"/ostrel%2Dicon.png", "/ostrel-icon.png", "image/png"},
      {"/ostrel-icon.png%3Fv=2", "/index.html", "text/html"},
      {"//ostrel-icon.png", "/index.html", "text/html"},
      {"/app-map.json/", "/app-map.json", "application/json"},
      {"/app-map", "/index.html", "text/html"},
      {"/ostrel.svg", "/ostrel.svg", "image/svg+xml"},
      {"/assets/%FF%FE", "/index.html", "text/html"},
      {"/no/such/file.js", "/index.html", "text/html"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    auto answer = assets.serve(c.request);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, 200);
    // The type follows the file that was served, not the requested name: "/no/such/file.js" is
    // answered as text/html.
    EXPECT_EQ(answer->mime, c.mime);
    EXPECT_EQ(text_of(answer->body), text_of(stored(table, c.served)));
  }
  // The bundles and style sheets are named by content hash; each is served
  // as a script or a style sheet under its own path.
  for (const AssetEntry& e : table.entries) {
    if (!e.path.ends_with(".js") && !e.path.ends_with(".css")) continue;
    // The added query shows that it is cut off before lookup; if it stayed in the key, the
    // fallback document would come back with type text/html.
    auto answer = assets.serve(std::string(e.path) + "?x");
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->mime, e.path.ends_with(".js") ? "text/javascript" : "text/css");
    EXPECT_EQ(answer->body.size(), e.size);
  }
}

// For both entry documents, checks the fixed markup and then recomputes the hash of the inline
// script, which the policy must list for a browser to run it.
TEST(EmbeddedAssetTable, EntryDocumentsCarryTheGateAndThePolicyAllowsItByHash) {
  const AssetTable& table = embedded_asset_table();
  EmbeddedAssets assets(table);
  struct Doc {
    const char* path;
    const char* title;
    const char* name;
    const char* icon;
  };
  for (const Doc& d : {Doc{"/index.html", "<title>Ostrel</title>", "but Ostrel is tested",
                           R"(<link rel="icon" type="image/svg+xml" href="/ostrel.svg" />)"},
                       Doc{"/dashboard/index.html", "<title>Quon Dashboard</title>", "but this app is tested",
                           R"(<link rel="icon" type="image/png" href="/dashboard/icon.png" />)"}}) {
    SCOPED_TRACE(d.path);
    auto answer = assets.serve(d.path);
    ASSERT_TRUE(answer.has_value());
    const std::string html = text_of(answer->body);
    EXPECT_NE(html.find(d.title), std::string::npos);
    EXPECT_NE(html.find(d.icon), std::string::npos);
    EXPECT_NE(html.find("<div id=\"root\"></div>"), std::string::npos);
    EXPECT_NE(html.find("WebView too old"), std::string::npos);
    EXPECT_NE(html.find(d.name), std::string::npos);
    EXPECT_NE(html.find("<html lang=\"en\">"), std::string::npos);
    EXPECT_NE(html.find("<meta charset=\"UTF-8\" />"), std::string::npos);
    EXPECT_NE(html.find("content=\"width=device-width, initial-scale=1.0, maximum-scale=1.0, user-scalable=no, "
                        "viewport-fit=cover\""),
              std::string::npos);
    // The bundle and its style sheet load cross-origin without credentials.
    EXPECT_NE(html.find("<script type=\"module\" crossorigin src="), std::string::npos);
    EXPECT_NE(html.find("<link rel=\"stylesheet\" crossorigin href="), std::string::npos);

    // Looks for the tag without attributes, which finds the inline script and passes over the
    // module script, whose tag carries attributes.
    const auto open = html.find("<script>");
    const auto close = html.find("</script>", open);
    // Both positions have to be valid before the substr() below, which would otherwise compute its
    // range from npos.
    ASSERT_NE(open, std::string::npos);
    ASSERT_NE(close, std::string::npos);
    // Skips the 8 characters of "<script>" and stops before the closing tag. A browser hashes
    // exactly this text, whitespace included, so trimming it here would give a different digest.
    const std::string gate = html.substr(open + 8, close - open - 8);
    const auto digest = common::crypto::sha256(std::span(reinterpret_cast<const std::uint8_t*>(gate.data()), gate.size()));
    const std::string source = "'sha256-" + base64(digest) + "'";
    // Stays empty when the header is absent, which makes the comparisons below fail.
    std::string policy;
    for (const auto& [name, value] : answer->headers) {
      if (name == "Content-Security-Policy") policy = value;
    }
    EXPECT_EQ(policy, content_security_policy(table.script_hashes));
    // The trailing space demands a further source after 'self'; a policy with "script-src 'self';"
    // would not match.
    EXPECT_NE(policy.find("script-src 'self' "), std::string::npos);
    EXPECT_NE(policy.find(source), std::string::npos) << policy;
  }
}

// Inter in each style sheet: one face per subset, weight and style, font
// display swap, the WOFF2 file first and the WOFF file as fallback, each a
// file of the table under the sheet's own assets folder.
TEST(EmbeddedAssetTable, StyleSheetsDeclareInterFromTheirOwnFiles) {
  const AssetTable& table = embedded_asset_table();
  EmbeddedAssets assets(table);
  struct Sheet {
    std::string_view folder;
    // The app has 7 subsets x 3 weights x 2 styles = 42 faces, 21 of them italic. The dashboard
    // has only the upright 7 x 3 = 21.
    std::size_t faces;
    std::size_t italic;
  };
  for (const Sheet& sheet : {Sheet{"/assets/", 42, 21}, Sheet{"/dashboard/assets/", 21, 0}}) {
    SCOPED_TRACE(std::string(sheet.folder));
    std::string css;
    for (const AssetEntry& e : table.entries) {
      // Takes only a sheet lying directly in the folder: a further '/' after the prefix rules the
      // path out. The prefix test also keeps "/dashboard/assets/" out of the "/assets/" case.
      if (e.path.starts_with(sheet.folder) && e.path.ends_with(".css") &&
          e.path.find('/', sheet.folder.size()) == std::string_view::npos) {
        css = text_of(assets.serve(e.path)->body);
      }
    }
    // Without a sheet the loop below would find no faces and check nothing about them.
    ASSERT_FALSE(css.empty());
    std::size_t faces = 0, italic = 0;
    std::set<std::string> seen;
    // Restarting one character further on is enough, since the same marker cannot match again at
    // its own position.
    for (std::size_t at = css.find("@font-face{"); at != std::string::npos; at = css.find("@font-face{", at + 1)) {
      // The text of one face, up to its first '}'. This relies on a face having no nested braces.
      const std::string face = css.substr(at, css.find('}', at) - at);
      ++faces;
      if (face.find("font-style:italic") != std::string::npos) ++italic;
      EXPECT_NE(face.find("font-family:Inter;"), std::string::npos) << face;
      EXPECT_NE(face.find("font-display:swap;"), std::string::npos) << face;
      EXPECT_NE(face.find("unicode-range:"), std::string::npos) << face;
      const auto woff2 = face.find(".woff2)format(\"woff2\")");
      // The ')' right after ".woff" keeps this search from matching the ".woff2" source.
      const auto woff = face.find(".woff)format(\"woff\")");
      ASSERT_NE(woff2, std::string::npos) << face;
      ASSERT_NE(woff, std::string::npos) << face;
      // A browser takes the first source whose format it supports, so the order decides which file
      // is loaded.
      EXPECT_LT(woff2, woff) << face;
      for (auto url = face.find("url("); url != std::string::npos; url = face.find("url(", url + 1)) {
        // The 4 skips "url(". The path is taken as written, so a quoted URL would fail the prefix
        // check below.
        const std::string path = face.substr(url + 4, face.find(')', url) - url - 4);
        EXPECT_TRUE(path.starts_with(sheet.folder)) << path;
        EXPECT_NE(assets.find(path), nullptr) << path;
        // The set spans all faces of the sheet, so two faces that name the same file fail.
        EXPECT_TRUE(seen.insert(path).second) << path;
      }
    }
    EXPECT_EQ(faces, sheet.faces);
    EXPECT_EQ(italic, sheet.italic);
  }
}

// Checks the full policy text for given hashes, then that answers other than HTML carry the header
// too.
TEST(EmbeddedAssetTable, EveryAnswerCarriesThePolicy) {
  EmbeddedAssets assets(embedded_asset_table());
  // Hashes follow 'self' in the order given, separated by spaces and with their quotes already in
  // place.
  const std::string_view hashes[] = {"'sha256-AAAA'", "'sha256-BBBB'"};
  EXPECT_EQ(content_security_policy(hashes),
            "default-src 'self'; script-src 'self' 'sha256-AAAA' 'sha256-BBBB'; style-src 'self' 'unsafe-inline'; "
            "img-src 'self' ostrel: data: blob:; media-src ostrel: blob:; object-src 'none'; frame-src 'none'; "
            "base-uri 'none'");
  for (const char* path : {"/", "/ostrel-icon.png", "/app-map.json"}) {
    auto answer = assets.serve(path);
    ASSERT_TRUE(answer.has_value());
    // Exactly one header is required, and the check has to stop the test before element 0 is read.
    ASSERT_EQ(answer->headers.size(), 1u) << path;
    EXPECT_EQ(answer->headers[0].first, "Content-Security-Policy");
  }
}

TEST(EmbeddedAssets, MediaTypesFollowTheExtension) {
  // The last row fixes two limits: a dot in a folder name is no extension ("/a.b/c"), and the
  // comparison is case-sensitive ("/a.WASM").
  const std::pair<const char*, const char*> cases[] = {
      {"/a.html", "text/html"},           {"/a.js", "text/javascript"},      {"/a.css", "text/css"},
      {"/a.json", "application/json"},    {"/a.wasm", "application/wasm"},   {"/a.svg", "image/svg+xml"},
      {"/a.png", "image/png"},            {"/a.woff2", "font/woff2"},         {"/a.woff", "font/woff"},
      {"/a", "application/octet-stream"}, {"/a.b/c", "application/octet-stream"}, {"/a.WASM", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(media_type(path), type) << path;
}

TEST(EmbeddedAssets, ABrokenStreamAnswers500) {
  // A table whose entry document is cut short, and one whose bytes are no
  // Brotli stream at all.
  const AssetTable& real = embedded_asset_table();
  EmbeddedAssets real_assets(real);
  const AssetEntry* index = real_assets.find("/index.html");
  ASSERT_NE(index, nullptr);
  // The copy still refers to the same place in the real blob; only the length given to the
  // decompressor is one byte short.
  AssetEntry cut = *index;
  cut.compressed_size -= 1;
  const AssetEntry cut_entries[] = {cut};
  EmbeddedAssets truncated(AssetTable{real.blob, cut_entries, {}});

  static const std::uint8_t garbage[] = {0xff, 0xff, 0xff, 0xff, 0x00, 0x12};
  const AssetEntry garbage_entries[] = {{"/index.html", 0, sizeof garbage, 10}};
  EmbeddedAssets broken(AssetTable{garbage, garbage_entries, {}});

  // The third case is an intact stream that yields one byte fewer than the entry records, so a
  // successful decompression alone does not make an answer.
  AssetEntry wrong_size = *index;
  wrong_size.size += 1;
  const AssetEntry wrong_entries[] = {wrong_size};
  EmbeddedAssets mismatched(AssetTable{real.blob, wrong_entries, {}});

  // "/" leads to "/index.html", the one entry in each of these tables. The entry is found, so the
  // result is an answer with status 500 and no partial body, not an empty optional.
  for (const EmbeddedAssets* assets : {&truncated, &broken, &mismatched}) {
    auto answer = assets->serve("/");
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, 500);
    EXPECT_TRUE(answer->body.empty());
  }
}

// With no "/index.html" even the last candidate misses, and serve() returns no answer at all;
// turning that into a 404 is left to the caller.
TEST(EmbeddedAssets, NothingWithoutAnEntryDocument) {
  const AssetEntry none[] = {{"/other.html", 0, 0, 0}};
  EmbeddedAssets assets(AssetTable{{}, none, {}});
  EXPECT_FALSE(assets.serve("/missing").has_value());
  // The path is the stored one less its last letter, so a lookup that accepted prefixes would fail
  // here.
  EXPECT_EQ(assets.find("/other.htm"), nullptr);
}

}  // namespace
}  // namespace shell
