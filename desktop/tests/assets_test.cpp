/*
 * Checks how the page's files are found, typed, unpacked and given a security policy, and which
 * commands, pages and web addresses the shell's rules let through. The lookup tests pack a few
 * short files with Brotli into a table of their own, so the expected body and type of each path
 * are known in advance. The embedded page tests use the built-in table and check its parts against
 * one another: the references in the page against the entries, and the script hashes against
 * hashes computed here from the unpacked scripts. The shell tests are tables of inputs and answers
 * and need no window.
 */
#include "assets.h"

#include <regex>
#include <set>
#include <string>
#include <vector>

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

namespace tovo::assets {
namespace {

// Packs one body as a Brotli stream. The quality of 5 does not affect the results, because the
// tests compare unpacked bytes and never packed ones.
std::vector<unsigned char> pack(std::string_view data) {
  std::size_t size = BrotliEncoderMaxCompressedSize(data.size()) + 16;
  std::vector<unsigned char> out(size);
  // `size` goes in as the room in `out` and comes back as the number of bytes written. The resize
  // has to follow, or the unused zero bytes at the end would count as part of the packed body.
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                                    reinterpret_cast<const uint8_t*>(data.data()), &size, out.data()));
  out.resize(size);
  return out;
}

// A small page table built the way the generator builds the real one.
struct Fixture {
  // Index i means the same file in all four vectors, so a test can damage one file by its
  // position: in site(), table[0] is /index.html and table[3] is the script.
  std::vector<std::string> paths;
  std::vector<std::string> bodies;
  std::vector<std::vector<unsigned char>> packed;
  std::vector<Entry> table;

  Fixture(std::vector<std::pair<std::string, std::string>> files) {
    for (auto& [p, b] : files) {
      paths.push_back(p);
      bodies.push_back(b);
    }
    for (const auto& b : bodies) packed.push_back(pack(b));
    // Entries are made only after the other vectors have stopped growing, so an entry that merely
    // refers to a path or a packed body is not left pointing at moved storage.
    for (std::size_t i = 0; i < paths.size(); ++i) {
      // The recorded size is that of the unpacked body, for example 18 for "export const a = 1",
      // whatever the length of the packed bytes.
      table.push_back({paths[i], media_type(paths[i], bodies[i]), packed[i], bodies[i].size()});
    }
  }
};

// Holds one made-up hash, so that a test can see the list given to lookup() come out in the policy
// of a page.
const std::string_view no_hashes[] = {"'sha256-AAAA'"};

// The files cover different ways to reach an entry: a page without its extension, a folder with an
// index page, a name that needs percent-decoding, and an empty body that must still count as
// found. Keep the order, since the broken-body test picks entries by index.
Fixture site() {
  return Fixture({
      {"/index.html", "<!doctype html><div id=\"app\"></div>"},
      {"/docs.html", "<html>docs</html>"},
      {"/guide/index.html", "<html>guide</html>"},
      {"/assets/index-1a2b3c4d.js", "export const a = 1"},
      {"/assets/a b.css", "body{}"},
      {"/assets/empty.txt", ""},
  });
}

TEST(Assets, LookupResolvesPathsAndFallsBackToThePage) {
  Fixture f = site();
  struct Case {
    std::string_view path, body, mime;
  };
  // /docs finds /docs.html, and both /guide and /guide/ find /guide/index.html. A missing leading
  // slash makes no difference. A path that matches nothing, even one that looks like a script,
  // gets /index.html with the type text/html instead of a failure.
  const Case cases[] = {
      {"/", "<!doctype html><div id=\"app\"></div>", "text/html"},
      {"", "<!doctype html><div id=\"app\"></div>", "text/html"},
      {"/index.html", "<!doctype html><div id=\"app\"></div>", "text/html"},
      {"index.html", "<!doctype html><div id=\"app\"></div>", "text/html"},
      {"/settings", "<!doctype html><div id=\"app\"></div>", "text/html"},
      {"/assets/missing-00000000.js", "<!doctype html><div id=\"app\"></div>", "text/html"},
      {"/docs", "<html>docs</html>", "text/html"},
      {"/guide/", "<html>guide</html>", "text/html"},
      {"/guide", "<html>guide</html>", "text/html"},
      {"/assets/index-1a2b3c4d.js", "export const a = 1", "text/javascript"},
      {"assets/index-1a2b3c4d.js", "export const a = 1", "text/javascript"},
      {"/assets/a%20b.css", "body{}", "text/css"},
      {"/assets/empty.txt", "", "text/plain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path));
    auto file = lookup(f.table, no_hashes, c.path);
    // An assertion that stops the test, because the lines after it read through the result.
    ASSERT_TRUE(file);
    EXPECT_EQ(file->body, c.body);
    EXPECT_EQ(file->mime, c.mime);
    // Only HTML pages carry the policy.
    EXPECT_EQ(file->csp.empty(), c.mime != "text/html");
  }
  EXPECT_NE(lookup(f.table, no_hashes, "/")->csp.find("'sha256-AAAA'"), std::string::npos);
}

TEST(Assets, LookupFailsWithoutThePageOrWithABrokenBody) {
  // With no /index.html in the table there is nothing to fall back to, so an unknown path gives no
  // result while an exact match still works.
  Fixture f(std::vector<std::pair<std::string, std::string>>{{"/assets/app.js", "x"}});
  EXPECT_FALSE(lookup(f.table, no_hashes, "/settings"));
  EXPECT_TRUE(lookup(f.table, no_hashes, "/assets/app.js"));

  Fixture broken = site();
  broken.table[0].size += 1;  // the body no longer unpacks to its recorded size
  EXPECT_FALSE(lookup(broken.table, no_hashes, "/"));
  std::vector<unsigned char> junk = {1, 2, 3, 4, 5};
  // The recorded size stays 18 while the packed bytes are replaced, and the lookup has to give no
  // file at all, not a partial body.
  broken.table[3].packed = junk;
  EXPECT_FALSE(lookup(broken.table, no_hashes, "/assets/index-1a2b3c4d.js"));
}

TEST(Assets, PercentDecoding) {
  // An escaped slash becomes a plain one, and escapes are decoded byte by byte, so %D1%87 joins
  // into one two-byte letter. A percent sign without two hex digits after it stays as it is:
  // "%zz%4" comes back unchanged.
  EXPECT_EQ(percent_decode("/a%20b%2Fc"), "/a b/c");
  EXPECT_EQ(percent_decode("%D1%87%D0%B0%D1%82"), "чат");
  EXPECT_EQ(percent_decode("100%"), "100%");
  EXPECT_EQ(percent_decode("%zz%4"), "%zz%4");
}

TEST(Assets, MediaTypeByContentThenExtension) {
  struct Case {
    std::string_view path, head, mime;
  };
  // /font and /page have no extension, so their content alone decides, and leading spaces before
  // the doctype do not matter. An empty /a.woff2 has only its extension to go by. The dot in
  // /dir.d/file belongs to a folder and is not taken for an extension. The RIFF sample states its
  // length of 16 because its zero bytes would otherwise cut the text to "RIFF".
  const Case cases[] = {
      {"/a.png", "\x89PNG\r\n\x1a\n....", "image/png"},
      {"/a.bin", std::string_view("RIFF\0\0\0\0WEBPVP8L", 16), "image/webp"},
      {"/font", "wOF2....", "font/woff2"},
      {"/page", "  <!DOCTYPE html><html>", "text/html"},
      {"/a.txt", "\x89PNG\r\n\x1a\n", "image/png"},  // content wins over the extension
      {"/assets/index-1a2b3c4d.js", "import{a}from\"./x.js\"", "text/javascript"},
      {"/assets/index-1a2b3c4d.css", "@font-face{}", "text/css"},
      {"/icon.SVG", "<svg/>", "image/svg+xml"},
      {"/a.woff2", "", "font/woff2"},
      {"/no-extension", "plain", "application/octet-stream"},
      {"/dir.d/file", "plain", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(media_type(c.path, c.head), c.mime) << c.path;
  }
}

// Builds the hash in the form a policy lists it, single quotes included, straight from the
// script's bytes, so the built-in list is checked against a separate calculation.
std::string sha256_source(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EXPECT_TRUE(EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr));
  // A 32-byte digest becomes 44 characters, and EVP_EncodeBlock adds a zero byte after them, so 45
  // of the 64 bytes are used. The returned length leaves that zero out, and the resize drops it.
  std::string b64(64, '\0');
  b64.resize(static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), digest, len)));
  return "'sha256-" + b64 + "'";
}

TEST(EmbeddedPage, ServesTheBuiltPage) {
  auto page = lookup("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->mime, "text/html");
  EXPECT_NE(page->body.find("<html lang=\"ru\">"), std::string::npos);
  EXPECT_NE(page->body.find("<div id=\"app\"></div>"), std::string::npos);
  EXPECT_EQ(page->csp, shell::security_policy());
  EXPECT_EQ(lookup("/settings")->body, page->body);
  EXPECT_EQ(lookup("")->body, page->body);

  // Every file the page refers to is in the table with its type.
  std::regex ref(R"re((?:src|href)="(/[^"]+)")re");
  int refs = 0;
  // Group 1 is the address without its quotes, and only addresses that begin with a slash match.
  // The iterator points into page->body, so `page` must stay alive and unchanged during the loop.
  for (std::sregex_iterator it(page->body.begin(), page->body.end(), ref), end; it != end; ++it) {
    std::string path = (*it)[1];
    SCOPED_TRACE(path);
    bool listed = false;
    // The table is searched directly because lookup() answers an unknown path with the page itself
    // and would succeed even for a file that is not listed.
    for (const auto& e : embedded()) listed = listed || e.path == path;
    EXPECT_TRUE(listed);
    auto file = lookup(path);
    ASSERT_TRUE(file);
    if (path.ends_with(".js")) {
      EXPECT_EQ(file->mime, "text/javascript");
    } else if (path.ends_with(".css")) {
      EXPECT_EQ(file->mime, "text/css");
    } else if (path.ends_with(".png")) {
      EXPECT_EQ(file->mime, "image/png");
    }
    ++refs;
  }
  EXPECT_GE(refs, 4);  // script, style sheet, icon, touch icon

  auto icon = window_icon();
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->mime, "image/png");
  // The ten bytes compared below start at offset 16, after the 8-byte PNG signature and the length
  // and name of the first chunk, 4 bytes each, so 26 bytes are needed.
  ASSERT_GE(icon->body.size(), 26u);
  // IHDR: 32 × 32, 8 bits per sample, colour type 6 (RGBA)
  EXPECT_EQ(icon->body.substr(16, 10), std::string("\0\0\0\x20\0\0\0\x20\x08\x06", 10));
}

TEST(EmbeddedPage, ScriptHashesMatchTheScriptFiles) {
  std::set<std::string> expected;
  for (const auto& e : embedded()) {
    auto body = unpack(e);
    ASSERT_TRUE(body) << e.path;
    ASSERT_EQ(body->size(), e.size);
    if (e.mime == "text/javascript") expected.insert(sha256_source(*body));
  }
  std::vector<std::string> hashes(script_hashes().begin(), script_hashes().end());
  EXPECT_FALSE(hashes.empty());
  EXPECT_TRUE(std::is_sorted(hashes.begin(), hashes.end()));
  EXPECT_EQ(std::set<std::string>(hashes.begin(), hashes.end()), expected);
  // The set comparison above hides repeats. Equal counts show that the list names each hash once,
  // also when two scripts have the same text.
  EXPECT_EQ(hashes.size(), expected.size());
  std::string policy = shell::security_policy();
  for (const auto& h : hashes) EXPECT_NE(policy.find(h), std::string::npos);
}

}  // namespace
}  // namespace tovo::assets

namespace tovo::shell {
namespace {

TEST(Shell, SecurityPolicyText) {
  // The hashes must appear in the order given, after 'self' in script-src. The whole text is
  // compared, so a change to any directive has to be made here too.
  const std::string_view hashes[] = {"'sha256-AAA='", "'sha256-BBB='"};
  EXPECT_EQ(security_policy(hashes),
            "default-src 'none'; script-src 'self' 'sha256-AAA=' 'sha256-BBB='; style-src 'self' 'unsafe-inline'; "
            "img-src 'self' data:; font-src 'self' data:; connect-src tovo-ipc: http://tovo-ipc.localhost; "
            "base-uri 'none'; form-action 'none'");
}

TEST(Shell, GrantsPerWindow) {
  struct Case {
    std::string_view command, window;
    bool allowed;
  };
  // `browser` and `notch_fit` are tried from both windows to show that a grant to one does not
  // carry over to the other.
  const Case cases[] = {
      {"call", "main", true},
      {"call", "notch", true},
      {"browser", "main", true},
      {"browser", "notch", false},
      {"notch_fit", "notch", true},
      {"notch_fit", "main", false},
      {"notch_cut", "main", false},
      {"notch_blur", "notch", true},
      {"event:listen", "notch", true},
      {"event:listen", "main", true},
      {"dialog:open", "notch", false},
      {"dialog:save", "main", true},
      {"opener:open_url", "notch", false},
      {"opener:reveal", "main", true},
      {"window:available_monitors", "main", true},
      {"window:available_monitors", "notch", false},
      {"window:start_dragging", "main", true},
      {"window:set_size", "main", false},       // window changes are never granted
      {"notification:notify", "main", false},  // notifications belong to the shell's own code
      {"call", "browser-tab-1", false},        // unknown windows hold nothing
      {"", "main", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(granted(c.command, c.window), c.allowed) << c.command << " from " << c.window;
  }
}

TEST(Shell, OnlyThePageOfTheProgramHoldsGrants) {
  EXPECT_TRUE(allowed("call", "main", "tovo://localhost/"));
  EXPECT_TRUE(allowed("call", "notch", "tovo://localhost/#notch"));
  EXPECT_TRUE(allowed("call", "main", "tovo://localhost"));
  EXPECT_FALSE(allowed("call", "main", "https://example.org/"));
  EXPECT_FALSE(allowed("call", "main", "tovo://localhost.example.org/"));
  EXPECT_FALSE(allowed("call", "main", "http://127.0.0.1:1430/"));
  // The local address on port 1430 counts only when the last argument is true, and the port must
  // match in full: 14301 begins with the same digits and is refused.
  EXPECT_TRUE(allowed("call", "main", "http://127.0.0.1:1430/", true));
  EXPECT_FALSE(allowed("call", "main", "http://127.0.0.1:14301/", true));
  EXPECT_FALSE(allowed("browser", "notch", "tovo://localhost/#notch"));
}

TEST(Shell, OpenerScopeIsWebAddressesOnly) {
  // The scheme is matched without regard to case, but its two slashes are required, so
  // "https:example.org" is refused below.
  for (auto url : {"http://example.org", "https://example.org/a?b", "HTTPS://EXAMPLE.ORG"}) {
    EXPECT_TRUE(url_allowed(url)) << url;
  }
  for (auto url : {"mailto:a@example.org", "file:///etc/passwd", "javascript:alert(1)", "tel:123",
                   "/home/u/file", "ftp://example.org", "https:example.org", ""}) {
    EXPECT_FALSE(url_allowed(url)) << url;
  }
}

}  // namespace
}  // namespace tovo::shell
