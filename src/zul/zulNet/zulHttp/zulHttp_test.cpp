/*
 * Tests the request and response sides of zulHttp::Context and the helpers beneath them. They
 * cover how InStr merges query, urlencoded and multipart input and what its parse failures raise,
 * how response writes refuse to mix a whole body with appends, when TryCompressToResponse gzips,
 * whether GzipRemembered agrees with Gzip across threads, content sniffing, URL and media-type
 * parsing, and query escaping. makeContext builds a request ahead of any parsing, and raisedText
 * turns a raise into its message so that failures compare as strings.
 */
#include "zul/zulNet/zulHttp/zulHttp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "zul/zulNet/zulHttp/zulHttpClient.h"

namespace {

using zulHttp::Context;
using zulHttp::HeaderGet;

// Only the target is parsed here, and it must be valid; form parsing waits for the first InStr,
// which is where the failure cases raise. An empty contentType means no Content-Type header at
// all.
Context makeContext(std::string method, std::string target, std::string contentType = "",
                    std::string body = "") {
  Context c;
  c.request.method = std::move(method);
  c.request.urlObj = zulHttp::ParseRequestTarget(target).value();
  if (!contentType.empty()) zulHttp::HeaderSet(c.request.header, "Content-Type", contentType);
  c.request.body = std::move(body);
  return c;
}

// PanicToError succeeds when f raises nothing. The fixed sentinel text then makes a missing raise
// fail the comparison, instead of matching an empty expected message.
std::string raisedText(const std::function<void()>& f) {
  auto st = zulErr::PanicToError(f);
  return st ? std::string("(nothing raised)") : st.error().Message();
}

TEST(zulHttpInput, BodyBeatsQueryAndTheFirstRepeatWins) {
  Context c = makeContext("POST", "/?n=fromQuery&a=1&a=2&q=%E4%B8%AD",
                          "application/x-www-form-urlencoded", "n=fromBody&b=x+y&b=z");
  // "n" is in both the query and the body, and the body's value wins.
  EXPECT_EQ(c.InStr("n"), "fromBody");
  // The query repeats "a", and the first value is the one returned.
  EXPECT_EQ(c.InStr("a"), "1");
  // "+" decodes to a space, and the first of the two "b" values is taken.
  EXPECT_EQ(c.InStr("b"), "x y");
  EXPECT_EQ(c.InStr("q"), "中");
  EXPECT_EQ(c.InStr("missing"), "");
  EXPECT_EQ(c.request.inMapStorage, "struct");
  // A GET body is not a form.
  Context g = makeContext("GET", "/?n=q", "application/x-www-form-urlencoded", "n=body");
  // For GET, the urlencoded body is ignored even with a form Content-Type, so only the query's "n"
  // is seen.
  EXPECT_EQ(g.InStr("n"), "q");
}

TEST(zulHttpInput, PageScriptFormTypeIsRewrittenAndParsed) {
  Context c =
      makeContext("POST", "/", "application/x-www-form-urlencoded; text/html; charset=utf-8",
                  "username=u%40example.com&password=p%26w");
  EXPECT_EQ(c.InStr("username"), "u@example.com");
  EXPECT_EQ(c.InStr("password"), "p&w");
  // The stray "text/html" parameter is dropped from the stored header, while the charset is kept.
  EXPECT_EQ(HeaderGet(c.request.header, "Content-Type"),
            "application/x-www-form-urlencoded; charset=utf-8");
}

TEST(zulHttpInput, MultipartFieldsReplaceAndFilesAreKept) {
  std::string body =
      "--XyZ\r\nContent-Disposition: form-data; name=\"n\"\r\n\r\nfromPart\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"n\"\r\n\r\nsecond\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"up\"; filename=\"C:\\dir\\a.txt\"\r\n"
      "Content-Type: text/plain\r\n\r\nline1\r\nline2\r\n"
      "--XyZ--\r\n";
  Context c = makeContext("POST", "/?n=q&k=v", "multipart/form-data; boundary=XyZ", body);
  // "n" appears in two parts and in the query; the first part's value wins over both.
  EXPECT_EQ(c.InStr("n"), "fromPart");
  // A field only in the query stays visible alongside the multipart fields.
  EXPECT_EQ(c.InStr("k"), "v");
  ASSERT_TRUE(c.request.inFile.contains("up"));
  // The file name keeps only what follows the last backslash of the sent path.
  EXPECT_EQ(c.request.inFile["up"].FileName, "a.txt");
  // The CRLF before the next boundary belongs to the delimiter, not to the file content.
  EXPECT_EQ(c.request.inFile["up"].Content, "line1\r\nline2");
}

TEST(zulHttpInput, ParseFailuresAreRaisedWithTheirTexts) {
  struct Case {
    std::string method, target, contentType, body, want;
  } cases[] = {
      {"GET", "/?n=%zz", "", "", "invalid URL escape \"%zz\""},
      {"GET", "/?a=1;b=2", "", "", "invalid semicolon separator in query"},
      {"GET", "/", "text/html; x", "",
       "[mustParseFormFromGoRequest] text/html; x mime: invalid media parameter"},
      {"POST", "/", "multipart/form-data; boundary=b", "--b\r\nno end", "multipart: NextPart: EOF"},
      {"POST", "/", "multipart/form-data", "", "no multipart boundary param in Content-Type"},
  };
  for (const auto& k : cases) {
    Context c = makeContext(k.method, k.target, k.contentType, k.body);
    // InStr("n") is what triggers parsing, so every case raises from this one call.
    EXPECT_EQ(raisedText([&] { c.InStr("n"); }), k.want) << k.target << " " << k.contentType;
  }
  Context c = makeContext("GET", "/?empty=");
  // An empty value raises the same "Need" text as an absent one.
  EXPECT_EQ(raisedText([&] { c.MustInStr("empty"); }), "Need empty parameter");
  EXPECT_EQ(raisedText([&] { c.MustInStr("absent"); }), "Need absent parameter");
}

TEST(zulHttpResponse, AppendingAfterTheBodyWasSetWholeIsRefused) {
  Context c;
  c.WriteString("a");
  c.WriteJson(nlohmann::ordered_json{{"k", "<v>"}});
  EXPECT_EQ(c.response.Body(), R"(a{"k":"\u003cv\u003e"})");
  c.Redirect("/?n=x&y=1");
  EXPECT_EQ(c.response.code, 302);
  EXPECT_EQ(HeaderGet(c.response.header, "Location"), "/?n=x&y=1");
  // Redirect replaces the body whole, and its link escapes "&" as &amp;.
  EXPECT_EQ(c.response.Body(), "<a href=\"/?n=x&amp;y=1\">redirect</a>");
  // After Redirect has set the body whole, any later append is refused with a raise, whichever
  // write method tries it.
  EXPECT_EQ(raisedText([&] { c.WriteString("more"); }),
            "[Response.WriteString] storageType mix with others old:byteList new:buffer");
  EXPECT_EQ(raisedText([&] { c.WriteJson(1); }),
            "[Response.Write] storageType mix with others old:byteList new:buffer");

  // Error is still accepted after that refusal. It replaces the code, the body and the content
  // headers.
  c.Error(zulErr::Error("broken"));
  EXPECT_EQ(c.response.code, 500);
  EXPECT_EQ(c.response.Body(), "broken");
  EXPECT_EQ(HeaderGet(c.response.header, "Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(HeaderGet(c.response.header, "X-Content-Type-Options"), "nosniff");
}

TEST(zulHttpResponse, GzipOnlyWhenTakenAndShorter) {
  std::string page = "<!DOCTYPE html><html><body>";
  // Two hundred near-identical rows make the page compress far below its size.
  for (int i = 0; i < 200; ++i) page += "<div class=\"row\">流量 " + std::to_string(i) + "</div>";
  page += "</body></html>";

  Context big;
  zulHttp::HeaderSet(big.request.header, "Accept-Encoding", "deflate, gzip;q=1.0");
  big.WriteString(page);
  big.TryCompressToResponse();
  EXPECT_EQ(HeaderGet(big.response.header, "Content-Encoding"), "gzip");
  // Content-Type stays that of the uncompressed page, not of the gzip bytes.
  EXPECT_EQ(HeaderGet(big.response.header, "Content-Type"), "text/html; charset=utf-8");
  // Content-Length is that of the compressed body actually sent.
  EXPECT_EQ(HeaderGet(big.response.header, "Content-Length"),
            std::to_string(big.response.Body().size()));
  EXPECT_LT(big.response.Body().size(), page.size());
  EXPECT_EQ(zulHttp::Gunzip(big.response.Body()).value(), page);

  Context tiny;
  zulHttp::HeaderSet(tiny.request.header, "Accept-Encoding", "gzip");
  // A 10-byte body cannot shrink: gzip's header and trailer alone take 18 bytes, so the body is
  // left as it is.
  tiny.WriteString("0123456789");
  tiny.TryCompressToResponse();
  EXPECT_FALSE(tiny.response.header.contains("Content-Encoding"));
  EXPECT_EQ(tiny.response.Body(), "0123456789");
  EXPECT_EQ(HeaderGet(tiny.response.header, "Content-Type"), "text/plain; charset=utf-8");

  Context notTaken;
  // Without Accept-Encoding from the client, nothing is compressed.
  notTaken.WriteString(page);
  notTaken.TryCompressToResponse();
  EXPECT_EQ(notTaken.response.Body(), page);

  Context already;
  zulHttp::HeaderSet(already.request.header, "Accept-Encoding", "gzip");
  // A body that already has a Content-Encoding is not compressed again.
  zulHttp::HeaderSet(already.response.header, "Content-Encoding", "br");
  already.WriteString(page);
  already.TryCompressToResponse();
  EXPECT_EQ(already.response.Body(), page);
}

TEST(zulHttpResponse, RememberedGzipIsTheFreshGzipFromAnyTask) {
  // More distinct bodies than the memory keeps, from several tasks at once:
  // every answer must equal a fresh compression of its own body.
  std::vector<std::string> bodies;
  // Each body differs in text and length, so no two of them share a remembered entry.
  for (int i = 0; i < 48; ++i) {
    std::string b = "<html>page " + std::to_string(i) + " ";
    for (int j = 0; j < 100 + i; ++j) b += "row " + std::to_string(j * i) + ";";
    bodies.push_back(b);
  }
  std::atomic<int> wrong = 0;
  std::vector<std::thread> tasks;
  for (int t = 0; t < 4; ++t) {
    tasks.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round) {
        for (std::size_t i = 0; i < bodies.size(); ++i) {
          // Since 7 and 48 share no factor, each round visits every body once, and each task
          // starts at its own offset: for i = 0, task 1 takes body 1 and task 3 takes body 3.
          const std::string& b = bodies[(i * 7 + static_cast<std::size_t>(t)) % bodies.size()];
          if (zulHttp::GzipRemembered(b) != zulHttp::Gzip(b)) ++wrong;
        }
      }
    });
  }
  for (auto& t : tasks) t.join();
  EXPECT_EQ(wrong, 0);
  // A remembered answer must also decode back to its own body.
  EXPECT_EQ(zulHttp::Gunzip(zulHttp::GzipRemembered(bodies[5])).value(), bodies[5]);
}

TEST(zulHttpSniff, ContentTypesFromTheFirstBytes) {
  struct Case {
    std::string body, want;
  } cases[] = {
      {"  \n<HTML><body>", "text/html; charset=utf-8"},
      {"<div>", "text/html; charset=utf-8"},
      {"<divx>", "text/plain; charset=utf-8"},
      {"\x89PNG\r\n\x1a\n....", "image/png"},
      {"GIF89a", "image/gif"},
      {"<?xml version", "text/xml; charset=utf-8"},
      {std::string("\x00\x01\x02", 3), "application/octet-stream"},
      {"", "text/plain; charset=utf-8"},
      {"{\"a\":1}", "text/plain; charset=utf-8"},
  };
  // "<divx>" is not a tag the sniffer knows, JSON counts as plain text, and leading whitespace is
  // skipped before the "<HTML>" match.
  for (const auto& k : cases) EXPECT_EQ(zulHttp::DetectContentType(k.body), k.want) << k.body;
}

TEST(zulHttpUrl, RequestTargetsAndMediaTypes) {
  // The host keeps its case and port, the path is percent-decoded, and the fragment is dropped.
  auto u = zulHttp::ParseRequestTarget("http://Host:1/a%20b?x=1#f").value();
  EXPECT_EQ(u.Scheme, "http");
  EXPECT_EQ(u.Host, "Host:1");
  EXPECT_EQ(u.Path, "/a b");
  EXPECT_EQ(u.RawQuery, "x=1");
  EXPECT_FALSE(zulHttp::ParseRequestTarget("/bad%g0"));
  // A target with neither a scheme nor a leading slash is rejected.
  EXPECT_FALSE(zulHttp::ParseRequestTarget("nopath"));
  // The type and parameter names are lower-cased, and the quoted value comes back without its
  // quotes.
  auto mt = zulHttp::ParseMediaType("Multipart/Form-Data; Boundary=\"a b\"").value();
  EXPECT_EQ(mt.type, "multipart/form-data");
  EXPECT_EQ(mt.params["boundary"], "a b");
  // A parameter with no "=" and a repeated parameter name both make the whole parse fail.
  EXPECT_FALSE(zulHttp::ParseMediaType("a/b; c"));
  EXPECT_FALSE(zulHttp::ParseMediaType("a/b; c=1; c=2"));
}

TEST(zulHttpForm, EscapingAndDecodingComponents) {
  const std::pair<std::string_view, std::string_view> escapes[] = {
      {"", ""},
      {"AZaz09-_.~", "AZaz09-_.~"},
      {"a b", "a+b"},
      {"a+b&c=d/é", "a%2Bb%26c%3Dd%2F%C3%A9"},
      {"连接", "%E8%BF%9E%E6%8E%A5"},
      {std::string_view("\x00\xff", 2), "%00%FF"},
  };
  for (auto [plain, escaped] : escapes) {
    EXPECT_EQ(zulHttp::QueryEscape(plain), escaped);
    std::string err;
    // Each escaped text must decode back to its plain form as the value of a key "k", with no
    // error.
    auto back = zulHttp::ParseQuery("k=" + std::string(escaped), &err);
    EXPECT_EQ(err, "");
    ASSERT_EQ(back.size(), 1u) << escaped;
    EXPECT_EQ(back[0].second, plain);
  }

  struct Case {
    std::string_view query;
    zulHttp::Values want;
    std::string_view error;
  } cases[] = {
      {"v=1&&t=event&v=2&flag", {{"v", "1"}, {"t", "event"}, {"v", "2"}, {"flag", ""}}, ""},
      {"%4a%4A=100%25&a+b=c+d", {{"JJ", "100%"}, {"a b", "c d"}}, ""},
      {"a=%zz&b=2&c=%4", {{"b", "2"}}, "invalid URL escape \"%zz\""},
      {"a=1;b=2&c=3", {{"c", "3"}}, "invalid semicolon separator in query"},
      {"", {}, ""},
  };
  // Empty pairs from "&&" are skipped, a key without "=" gets "", and %4a and %4A both give J. A
  // bad pair is dropped while good pairs still come back, and err keeps only the first message:
  // "c=%4" is also bad, yet only the %zz text is reported.
  for (const auto& c : cases) {
    std::string err;
    EXPECT_EQ(zulHttp::ParseQuery(c.query, &err), c.want) << c.query;
    EXPECT_EQ(err, c.error) << c.query;
  }
}

}  // namespace
