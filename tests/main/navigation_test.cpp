/*
 * Checks how addresses are split, which of them count as allowed, what the window does with
 * navigations and popups, and where downloads land. The address tests build on each other:
 * parse_url yields the Url that is_allowed_url and both window handlers take. Refused addresses
 * are observed through the test platform, which records what was handed to the desktop. The
 * download tests work on real files in the TestApp's directory, because reserving a name means
 * creating a file there.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "main/navigation.hpp"
#include "support/test_app.hpp"

namespace quarn {
namespace {

namespace fs = std::filesystem;

// An address that does not parse counts as refused, and the short circuit keeps an empty result
// from being dereferenced.
bool allowed(const std::string& address) {
  auto url = parse_url(address);
  return url && is_allowed_url(*url, "quarn.example");
}

TEST(ParseUrl, SplitsSchemeAndHost) {
  struct Case {
    const char* text;
    const char* scheme;
    const char* host;
  };
  const Case cases[] = {
      {"https://quarn.example/velmo?x=1#f", "https", "quarn.example"},
      {"HTTPS://Quarn.Example", "https", "quarn.example"},
      {"https://user:pw@quarn.example:8443/", "https", "quarn.example"},
      {"https://a@b@quarn.example/", "https", "quarn.example"},
      {"https://[::1]:443/x", "https", "[::1]"},
      {"https:///path", "https", ""},
      {"about:blank", "about", ""},
      {"blob:https://quarn.example/1234", "blob", ""},
      {"mailto:someone@quarn.example", "mailto", ""},
      {"quarnapp://open/plan", "quarnapp", "open"},
  };
  for (const auto& c : cases) {
    auto url = parse_url(c.text);
    ASSERT_TRUE(url) << c.text;
    EXPECT_EQ(url->scheme, c.scheme) << c.text;
    EXPECT_EQ(url->host, c.host) << c.text;
    // The text keeps its original spelling, even where scheme and host were lowered.
    EXPECT_EQ(url->text, c.text);
  }
  // A scheme must be present, start with a letter and contain no space.
  for (const char* bad : {"", ":x", "quarn.example", "1https://x", "ht tp://x"}) EXPECT_FALSE(parse_url(bad)) << bad;
}

TEST(IsAllowedUrl, HostsOfTheAllowList) {
  struct Case {
    const char* address;
    bool allowed;
  };
  // Some entries cover a domain and its subdomains, and the match must begin at a dot:
  // a.b.quarn.example passes, xquarn.example does not. Others name one exact host, so
  // login.microsoftonline.com passes while microsoftonline.com does not. The about, data and blob
  // schemes pass without regard to a host.
  const Case cases[] = {
      {"https://quarn.example/velmo", true},
      {"https://www.quarn.example/", true},
      {"https://a.b.quarn.example/", true},
      {"https://quarn.example:8443/", true},  // the port plays no part here
      {"https://user@quarn.example/", true},
      {"https://quarn-platform.webhost.example/x", true},
      {"https://proj.authbase.example/auth", true},
      {"https://authbase.example/", true},
      {"https://login.microsoftonline.com/common/oauth2", true},
      {"https://accounts.google.com/o/oauth2", true},
      {"https://xquarn.example/", false},          // the domain written after other letters
      {"https://quarn.example.other.example/", false},
      {"https://evilauthbase.example/", false},
      {"https://quarn.example./", false},
      {"https://other.example/", false},
      {"https://microsoftonline.com/", false},
      {"https://google.com/", false},
      {"http://quarn.example/", false},             // plain http, whatever the host
      {"http://accounts.google.com/", false},
      {"ftp://quarn.example/", false},
      {"about:blank", true},
      {"data:text/html,hi", true},
      {"blob:https://other.example/uuid", true},
      {"mailto:someone@quarn.example", false},
      {"file:///etc/passwd", false},
      {"quarn://localhost/index.html", false},
  };
  for (const auto& c : cases) EXPECT_EQ(allowed(c.address), c.allowed) << c.address;
}

TEST(IsAllowedUrl, AnEmptyHostMatchesNothing) {
  Url url{"https", "", "https:///"};
  EXPECT_FALSE(is_allowed_url(url, "quarn.example"));
}

TEST(Policy, NavigationAndPopups) {
  struct Case {
    const char* address;
    bool navigates;  // stays in the window
    bool pops_up;    // opens as the web view's own window
    bool needs_click;  // refused, it goes to the desktop only when a click led to it
  };
  const Case cases[] = {
      {"https://quarn.example/velmo", true, true, false},
      {"https://other.example/page", true, false, false},  // any https address may show in the window
      {"https://app.quarn.example/x", true, true, false},
      {"https://accounts.google.com/o", true, true, false},
      {"http://quarn.example/velmo", false, false, false},  // web addresses go to the browser regardless
      {"mailto:someone@quarn.example", false, false, true},
      {"quarnapp://open/plan", false, false, true},
      {"smb://server/share", false, false, true},
      {"file:///etc/passwd", false, false, true},
      {"about:blank", true, true, false},
      {"data:text/html,x", true, true, false},
      {"blob:https://quarn.example/u", true, true, false},
  };
  for (const auto& c : cases) {
    for (bool gesture : {true, false}) {
      // A fresh app for each combination, so the list of opened addresses starts empty.
      test::TestApp t;
      auto url = parse_url(c.address);
      ASSERT_TRUE(url);
      EXPECT_EQ(on_navigation(t.app, *url, gesture), c.navigates) << c.address;
      EXPECT_EQ(on_new_window(t.app, *url, gesture), c.pops_up) << c.address;
      // Whatever the window refuses goes to the system's default handler, in full, or, without a
      // click, nowhere when it is not a web address.
      std::vector<std::string> handed;
      bool hands = gesture || !c.needs_click;
      if (!c.navigates && hands) handed.push_back(c.address);
      if (!c.pops_up && hands) handed.push_back(c.address);
      EXPECT_EQ(t.platform.opened, handed) << c.address << (gesture ? " after a click" : " unasked");
    }
  }
}

// Withholds the downloads folder only; other folders still come from TestPlatform.
struct NoDownloads : test::TestPlatform {
  std::optional<fs::path> known_folder(KnownFolder which) override {
    if (which == KnownFolder::downloads) return std::nullopt;
    return TestPlatform::known_folder(which);
  }
};

// A file that cannot be opened reads as empty, so compare only with text that is not empty.
std::string content(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(Download, FileNames) {
  struct Case {
    const char* proposed;
    const char* name;
  };
  // Only the part after the last slash or backslash is kept. When that leaves nothing, a single
  // dot or two dots, the fixed name is used.
  const Case cases[] = {
      {"plan.pdf", "plan.pdf"},
      {"/home/someone/Downloads/plan.pdf", "plan.pdf"},
      {"C:\\Users\\Name\\Downloads\\plan.pdf", "plan.pdf"},
      {"", "Quarn-download"},
      {"/some/folder/", "Quarn-download"},
      {"..", "Quarn-download"},
      {"a/..", "Quarn-download"},
      {".", "Quarn-download"},
  };
  for (const auto& c : cases) EXPECT_EQ(download_file_name(c.proposed), c.name) << c.proposed;
}

TEST(Download, NeverReplacesAFile) {
  test::TestApp t;
  fs::path downloads = t.dir.path / "Downloads";
  fs::create_directories(downloads);
  std::ofstream(downloads / "plan.pdf") << "the user's plan";
  std::ofstream(downloads / "plan (2).pdf") << "an older copy";
  fs::create_directory(downloads / "notes");
  // The link's target does not exist, so a plain existence test would report the name as free, and
  // opening it for writing could create the target.
  fs::create_symlink(downloads / "missing", downloads / "dangling.txt");

  struct Case {
    const char* proposed;
    const char* lands_as;
  };
  const Case cases[] = {
      {"plan.pdf", "plan (3).pdf"},
      {"plan.pdf", "plan (4).pdf"},  // the name reserved just before is taken too
      {"notes", "notes (2)"},
      {"dangling.txt", "dangling (2).txt"},
      {".profile", ".profile"},
      {".profile", ".profile (2)"},
      {"archive.tar.gz", "archive.tar.gz"},
      {"archive.tar.gz", "archive.tar (2).gz"},
      {"", "Quarn-download"},
      {"", "Quarn-download (2)"},
  };
  for (const auto& c : cases) {
    auto dest = on_download(t.app, c.proposed, t.dir.path / "fallback");
    ASSERT_TRUE(dest) << c.proposed;
    EXPECT_EQ(*dest, downloads / c.lands_as) << c.proposed;
    EXPECT_TRUE(fs::is_regular_file(*dest));
    // The reserved file is an empty placeholder that holds the name.
    EXPECT_EQ(fs::file_size(*dest), 0u);
  }
  EXPECT_EQ(content(downloads / "plan.pdf"), "the user's plan");
  EXPECT_EQ(content(downloads / "plan (2).pdf"), "an older copy");
  EXPECT_FALSE(fs::exists(downloads / "missing"));  // a link is never followed
}

// The last argument of on_download decides the place only when the platform reports no downloads
// folder. In the test above a fallback is passed as well and does not appear in the result.
TEST(Download, WithoutADownloadsFolderTheProposedPlaceKeeps) {
  test::TestApp t;
  NoDownloads platform;
  platform.base = t.dir.path;
  t.app.platform = &platform;
  auto dest = on_download(t.app, "plan.pdf", t.dir.path / "home");
  ASSERT_TRUE(dest);
  EXPECT_EQ(*dest, t.dir.path / "home" / "plan.pdf");
}

// The name is 304 characters long, beyond the 255 that common file systems allow. The fallback
// changes the name but stays in the downloads folder.
TEST(Download, ANameTheFileSystemRefusesFallsBack) {
  test::TestApp t;
  auto dest = on_download(t.app, std::string(300, 'n') + ".pdf", t.dir.path);
  ASSERT_TRUE(dest);
  EXPECT_EQ(*dest, t.dir.path / "Downloads" / "Quarn-download");
}

TEST(Download, AFolderThatCannotHoldTheFileGivesNone) {
  test::TestApp t;
  // An ordinary file stands where the folder should be, so neither the proposed name nor a
  // numbered one can be created inside it, and the result is empty.
  std::ofstream(t.dir.path / "not-a-folder") << "x";
  EXPECT_FALSE(reserve_download_path(t.dir.path / "not-a-folder", "plan.pdf"));
}

}  // namespace
}  // namespace quarn
