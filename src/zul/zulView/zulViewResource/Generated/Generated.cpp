/*
 * Serves bundled resource files from one process-wide, mutex-guarded map from names to byte views.
 * Init, once per Generated object, registers each file of ImportPackageList under its base name
 * and full path, joins the .js and .css files into two bundles named from
 * zulCrypto::Md5HexFromString of their text, and keeps the bundles in a list the map's views point
 * into. HtmlRender links both bundles under kUrlPrefix; ServeResourcePath and GetByteByName answer
 * from the map.
 */
#include "zul/zulView/zulViewResource/Generated/Generated.h"

#include <list>
#include <map>

#include "zul/zulCrypto/zulCrypto.h"
#include "zul/zulErr/zulErr.h"
#include "zul/zulXss/zulXss.h"

namespace Generated {
namespace {

constexpr std::string_view kNotFound = "Not Found";

struct resourceFileServer {
  std::mutex locker;
  // std::less<> lets find take a string_view without building a std::string.
  std::map<std::string, ByteView, std::less<>> fileMap;
  // Owns the combined style sheets and scripts the map points into.
  std::list<std::string> combined;
};

resourceFileServer& server() {
  // Built on first call, so use during other static initialization does not depend on definition
  // order.
  static resourceFileServer s;
  return s;
}

std::once_flag serverStartOnce;

std::string_view fileNameOf(std::string_view path) {
  auto cut = path.find_last_of("\\/");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

bool endsWith(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

ByteView asBytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

void EnsureFileServerStarted() {
  // Only forces the server to exist; the map stays empty until some Init runs.
  std::call_once(serverStartOnce, [] { server(); });
}

void Generated::Init() {
  std::call_once(initOnce, [this] {
    EnsureFileServerStarted();
    std::string js, css;
    auto& s = server();
    std::lock_guard lock(s.locker);
    for (const Package* pkg : ImportPackageList) {
      for (const File& f : pkg->ResourceFileList) {
        // insert_or_assign: a later file with the same base name or path replaces the earlier
        // entry.
        s.fileMap.insert_or_assign(std::string(fileNameOf(f.Path)), f.Content);
        s.fileMap.insert_or_assign(f.Path, f.Content);
        std::string_view text(reinterpret_cast<const char*>(f.Content.data()), f.Content.size());
        // Each script or sheet is followed by a newline, in package and file order; the bundle
        // name is computed from this whole text.
        if (endsWith(f.Path, ".js")) {
          js.append(text).push_back('\n');
        } else if (endsWith(f.Path, ".css")) {
          css.append(text).push_back('\n');
        }
      }
    }
    cssFileName = zulCrypto::Md5HexFromString(css) + ".css";
    jsFileName = zulCrypto::Md5HexFromString(js) + ".js";
    // List elements never move, so the views stored below stay valid while later Init calls add
    // more bundles.
    const std::string& cssKept = s.combined.emplace_back(std::move(css));
    const std::string& jsKept = s.combined.emplace_back(std::move(js));
    s.fileMap.insert_or_assign(cssFileName, asBytes(cssKept));
    s.fileMap.insert_or_assign(jsFileName, asBytes(jsKept));
  });
}

std::string Generated::HtmlRender() const {
  const std::string prefix(kUrlPrefix);
  return "<script>function getResourceUrlPrefix(){return \"" + prefix + "\";}</script>" +
         "<link rel=\"stylesheet\" href=\"" + prefix + "/" + zulXss::H(cssFileName) + "\">" +
         "<script src=\"" + prefix + "/" + zulXss::H(jsFileName) + "\"></script>";
}

std::optional<ByteView> GetByteByName(std::string_view name) {
  auto& s = server();
  std::lock_guard lock(s.locker);
  auto it = s.fileMap.find(name);
  if (it == s.fileMap.end()) return std::nullopt;
  // The entry is copied out while the lock is held.
  return it->second;
}

ByteView MustGetByteByName(std::string_view name) {
  auto b = GetByteByName(name);
  if (!b) zulErr::Panic("[MustGetByName] key " + std::string(name) + " not exist");
  return *b;
}

ResourceAnswer ServeResourcePath(std::string_view path) {
  // Example: kUrlPrefix + "/app.css" becomes "app.css"; a path without the prefix only loses a
  // leading slash.
  if (path.starts_with(kUrlPrefix)) path.remove_prefix(kUrlPrefix.size());
  if (path.starts_with('/')) path.remove_prefix(1);
  auto content = GetByteByName(path);
  // A missing name answers 404 with a plain-text body.
  if (!content) return {404, "text/plain; charset=utf-8", asBytes(kNotFound)};
  ResourceAnswer a;
  a.body = *content;
  // Any other found file keeps the content type and status that ResourceAnswer starts with.
  if (endsWith(path, ".css")) {
    a.contentType = "text/css";
  } else if (endsWith(path, ".js")) {
    a.contentType = "application/javascript";
  }
  return a;
}

}  // namespace Generated
