/*
 * Checks the table built for fixed endpoints: each of the four keys answers under the exact,
 * case-sensitive cluster prefix and nothing else is present. It also checks that overrides
 * replace, add or refuse answers.
 */
#include "devserver/devLookup/devLookupTable.h"

#include <gtest/gtest.h>

namespace devLookup {
namespace {

const Endpoints kEndpoints{"Pallowin", "127.0.0.1:20017", "127.0.0.1", "http://127.0.0.1:20016"};

TEST(devLookupTable, AnswersTheFourNamesUnderTheClusterPrefix) {
  Table t = Table::ForEndpoints(kEndpoints);
  struct Case {
    std::string key;
    std::vector<std::string> answer;
  } cases[] = {
      {"Pallowin.ApiAddrList", {"127.0.0.1:20017"}},
      {"Pallowin.AIpList", {"127.0.0.1"}},
      {"Pallowin.OfficialWebsiteSchemeAndAddr", {"http://127.0.0.1:20016"}},
      {"Pallowin.ClientWebViewSchemeAndAddr", {"http://127.0.0.1:20016"}},
  };
  for (const auto& c : cases) {
    auto* found = t.Find(c.key);
    ASSERT_NE(found, nullptr) << c.key;
    EXPECT_EQ(*found, c.answer) << c.key;
  }
  EXPECT_EQ(t.Entries().size(), 4u);
  // A bare name, a lowercase prefix, the prefix alone and the empty key all miss, so Find needs
  // the full exact key.
  for (std::string_view unknown : {"ApiAddrList", "pallowin.ApiAddrList", "Pallowin.", ""}) {
    EXPECT_EQ(t.Find(unknown), nullptr) << unknown;
  }
}

TEST(devLookupTable, OverridesReplaceOrAddAnswers) {
  Table t = Table::ForEndpoints(kEndpoints);
  // The trailing comma leaves an empty piece, which is dropped, so two addresses remain.
  ASSERT_TRUE(t.Override("AIpList", "10.0.0.1,10.0.0.2,"));
  EXPECT_EQ(*t.Find("Pallowin.AIpList"), (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
  ASSERT_TRUE(t.Override("Empty", ""));
  ASSERT_NE(t.Find("Pallowin.Empty"), nullptr);
  EXPECT_TRUE(t.Find("Pallowin.Empty")->empty());
  EXPECT_FALSE(t.Override("", "x"));
  EXPECT_FALSE(t.Override("Pallowin.AIpList", "x"));
}

}  // namespace
}  // namespace devLookup
