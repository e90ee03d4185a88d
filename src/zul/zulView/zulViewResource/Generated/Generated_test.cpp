/*
 * Checks the generated resource packages and the Generated set that joins them. A package keeps
 * its files in list order, with backslash paths and raw bytes. A set's Init registers every file
 * in one process-wide lookup, by bare name and by path, plus one combined script and one combined
 * style named by the MD5 of their content. Because that lookup is shared, tests that build their
 * own sets use names no other test uses, and the order of Init calls, not of construction, decides
 * which bytes a shared name returns. ServeResourcePath answers URL paths under the set's prefix
 * from the same lookup.
 */
#include "zul/zulView/zulViewResource/Generated/Generated.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "zul/zulCrypto/zulCrypto.h"
#include "zul/zulErr/zulErr.h"
#include "zul/zulView/zulViewResource/zulViewTestResource/zulViewTestResource.h"
#include "zul/zulView/zulWeb/jquery/jquery.h"

namespace {

// Views the bytes as text so gtest can compare and print them; the returned string holds its own
// copy of the bytes.
std::string text(Generated::ByteView b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// The view points into s, so s must outlive it; the tests pass string literals, which live for the
// whole run.
Generated::ByteView bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Reads a file below the source tree as raw bytes, to compare with what the build embedded; a file
// that cannot be opened gives an empty string, so a wrong path shows up as a failed comparison.
std::string readSource(const std::string& rel) {
  std::ifstream in(std::string(PALLOWIN_SOURCE_DIR) + "/" + rel, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Generated::Generated& webViewSet() {
  // One set for every test that needs the real packages; jquery is listed first, so its script
  // leads the combined script. Init runs on each call, which changes nothing after the first (see
  // LastInitialisedSetWinsASharedName).
  static Generated::Generated set({&jquery::GetPackage(), &zulViewTestResource::GetPackage()});
  set.Init();
  return set;
}

constexpr std::string_view kTestDir = "src/zul/zulView/zulViewResource/zulViewTestResource/";

TEST(GeneratedPackage, FilesKeepTheirOrderPathsAndBytes) {
  const auto& pkg = zulViewTestResource::GetPackage();
  EXPECT_EQ(pkg.PackageName, "zul/zulView/zulViewResource/zulViewTestResource");
  ASSERT_EQ(pkg.ResourceFileList.size(), 5u);
  // The order is neither alphabetical nor grouped by type, so the test pins the package's list
  // order exactly.
  const char* paths[] = {"01-first.js", "Menu.png", "Main.css", "Dot.png", "02-second.js"};
  for (std::size_t i = 0; i < std::size(paths); ++i) {
    EXPECT_EQ(pkg.ResourceFileList[i].Path,
              std::string("zul\\zulView\\zulViewResource\\zulViewTestResource\\") + paths[i]);
  }
  EXPECT_EQ(text(pkg.ResourceFileList[2].Content), readSource(std::string(kTestDir) + "Main.css"));
  // Every image is a real PNG drawn by the build.
  for (const auto& f : pkg.ResourceFileList) {
    if (!f.Path.ends_with(".png")) continue;
    ASSERT_GT(f.Content.size(), 60u) << f.Path;
    EXPECT_EQ(text(f.Content.first(8)), "\x89PNG\r\n\x1a\n") << f.Path;
  }
  const auto& jq = jquery::GetPackage();
  ASSERT_EQ(jq.ResourceFileList.size(), 1u);
  EXPECT_EQ(jq.ResourceFileList[0].Path, "zul\\zulView\\zulWeb\\jquery\\01-jquery-1.11.3.min.js");
  EXPECT_TRUE(text(jq.ResourceFileList[0].Content).starts_with("/*! jQuery v1.11.3 "));
}

TEST(GeneratedSet, CombinedScriptAndStyleAreNamedByTheirMd5) {
  auto& set = webViewSet();
  std::string css = readSource(std::string(kTestDir) + "Main.css");
  // Each style file is followed by a newline in the combined style, here the only one, so the hash
  // covers css plus one trailing newline.
  EXPECT_EQ(set.cssFileName, zulCrypto::Md5HexFromString(css + "\n") + ".css");
  EXPECT_EQ(text(Generated::MustGetByteByName(set.cssFileName)), css + "\n");

  // The combined script is every .js file of the set's packages in package and list order, each
  // followed by a newline: jquery, then 01-first.js, then 02-second.js; the .png and .css files in
  // between are left out.
  std::string js = text(jquery::GetPackage().ResourceFileList[0].Content) + "\n";
  for (const char* name : {"01-first.js", "02-second.js"}) {
    js += readSource(std::string(kTestDir) + name) + "\n";
  }
  EXPECT_EQ(set.jsFileName, zulCrypto::Md5HexFromString(js) + ".js");
  EXPECT_EQ(text(Generated::MustGetByteByName(set.jsFileName)), js);
  // 32 hex digits of the MD5 plus ".js".
  EXPECT_EQ(set.jsFileName.size(), 32u + 3u);
}

TEST(GeneratedSet, FilesAreFoundByNameAndByPath) {
  webViewSet();
  auto byName = Generated::MustGetByteByName("Dot.png");
  auto byPath =
      Generated::MustGetByteByName("zul\\zulView\\zulViewResource\\zulViewTestResource\\Dot.png");
  // Same data pointer: the name key and the path key lead to the same stored bytes.
  EXPECT_EQ(byName.data(), byPath.data());
  EXPECT_EQ(byName.size(), byPath.size());
}

TEST(GeneratedSet, HtmlRenderLinksTheCombinedFiles) {
  auto& set = webViewSet();
  EXPECT_EQ(set.GetUrlPrefix(), "/zulViewResource");
  // Page scripts get the prefix through getResourceUrlPrefix, and both combined files are linked
  // under it, style before script.
  EXPECT_EQ(set.HtmlRender(),
            "<script>function getResourceUrlPrefix(){return \"/zulViewResource\";}</script>"
            "<link rel=\"stylesheet\" href=\"/zulViewResource/" +
                set.cssFileName + "\"><script src=\"/zulViewResource/" + set.jsFileName +
                "\"></script>");
}

TEST(GeneratedSet, MissingNameIsRaisedWithItsName) {
  // MustGetByteByName raises a panic for an unknown name; PanicToError turns it into a failed
  // status carrying the message.
  auto st = zulErr::PanicToError([] { Generated::MustGetByteByName("NoSuchFile.png"); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "[MustGetByName] key NoSuchFile.png not exist");
}

TEST(GeneratedSet, NameIsKnownOnlyAfterASetHoldingItIsInitialised) {
  static const Generated::Package pkg{"test/late", {{"test\\late\\late-only.txt", bytes("late")}}};
  // Absent before Init: building a Package or a Generated registers nothing, only Init does.
  EXPECT_FALSE(Generated::GetByteByName("late-only.txt"));
  Generated::Generated set({&pkg});
  set.Init();
  EXPECT_EQ(text(Generated::MustGetByteByName("late-only.txt")), "late");
}

TEST(GeneratedSet, LastInitialisedSetWinsASharedName) {
  static const Generated::Package a{"test/a", {{"test\\a\\shared-name.txt", bytes("from a")}}};
  static const Generated::Package b{"test/b", {{"test\\b\\shared-name.txt", bytes("from b")}}};
  Generated::Generated setB({&b});
  Generated::Generated setA({&a});
  setB.Init();
  setA.Init();
  // setA was built after setB but initialised last, so its bytes own the shared name.
  EXPECT_EQ(text(Generated::MustGetByteByName("shared-name.txt")), "from a");
  setB.Init();  // once only: a second call changes nothing
  EXPECT_EQ(text(Generated::MustGetByteByName("shared-name.txt")), "from a");
}

TEST(GeneratedSet, SetWithoutScriptsStoresEmptyCombinedFiles) {
  static const Generated::Package p{"test/img", {{"test\\img\\only.png", bytes("x")}}};
  Generated::Generated set({&p});
  set.Init();
  // With no scripts or styles both combined contents are empty, so both names carry the same hash
  // and differ only in their extension.
  EXPECT_EQ(set.cssFileName, "d41d8cd98f00b204e9800998ecf8427e.css");
  EXPECT_EQ(set.jsFileName, "d41d8cd98f00b204e9800998ecf8427e.js");
  EXPECT_TRUE(Generated::MustGetByteByName(set.jsFileName).empty());
}

TEST(GeneratedSet, ConcurrentFirstUseInitialisesOnce) {
  static const Generated::Package p{"test/conc", {{"test\\conc\\c.js", bytes("var c;")}}};
  Generated::Generated set({&p});
  std::vector<std::jthread> threads;
  for (int i = 0; i < 8; ++i) {
    // Eight threads call Init on a set not yet initialised; each must find c.js registered once
    // its own Init returns, whichever thread did the work.
    threads.emplace_back([&] {
      set.Init();
      EXPECT_EQ(text(Generated::MustGetByteByName("c.js")), "var c;");
    });
  }
  // Clearing the vector joins every jthread before the combined name is checked.
  threads.clear();
  EXPECT_EQ(set.jsFileName, zulCrypto::Md5HexFromString("var c;\n") + ".js");
}

TEST(ResourceRoute, AnswersByNameWithTypes) {
  auto& set = webViewSet();
  struct Case {
    std::string path;
    int code;
    std::string type;
  };
  for (const Case& c : std::vector<Case>{
           {"/zulViewResource/Main.css", 200, "text/css"},
           {"/zulViewResource/" + set.jsFileName, 200, "application/javascript"},
           {"/zulViewResource/02-second.js", 200, "application/javascript"},
           {"/zulViewResource/Dot.png", 200, ""},
           {"/zulViewResource/nothing.css", 404, "text/plain; charset=utf-8"},
       }) {
    // 02-second.js is served by its own name as well as inside the combined script; an unknown
    // name under the prefix gets a plain-text 404.
    auto a = Generated::ServeResourcePath(c.path);
    EXPECT_EQ(a.code, c.code) << c.path;
    EXPECT_EQ(a.contentType, c.type) << c.path;
    if (c.code == 404) {
      EXPECT_EQ(text(a.body), "Not Found");
    }
  }
  auto js = Generated::ServeResourcePath("/zulViewResource/" + set.jsFileName);
  EXPECT_TRUE(text(js.body).starts_with("/*! jQuery v1.11.3 "));
  EXPECT_NE(text(js.body).find("var zulViewTestSecond"), std::string::npos);
}

}  // namespace
