/*
 * Checks three things. Marshal builds a JSON line from a LogRow with fields in order, strings
 * escaped and numbers in their own forms. FormatTime writes times at UTC+8. Log passes each record
 * intact to the writer installed with SetWriter while several threads log at once.
 */
#include "zul/zulLog/zulLog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono;

// A type with a Message method is logged as that text, escaped like any other string, as the
// expected line below shows.
struct FakeError {
  std::string Message() const { return "boom <x>"; }
};

TEST(ZulLog, MarshalWritesFieldsInOrderWithNullData) {
  // One hour past midnight UTC on that day reads 09:00 at +08:00.
  const zulLog::LogRow row{"error", sys_days{2026y / 12 / 15} + 1h, {}};
  EXPECT_EQ(zulLog::Marshal(row),
            R"({"Cat":"error","Time":"2026-12-15T09:00:00+08:00","Data":null})");
}

TEST(ZulLog, ValuesKeepTheirJsonFormAndEscapes) {
  zulLog::LogRow row{"qorDns",
                     sys_days{2026y / 1 / 1},
                     {"a<b&c>", 3, -7L, uint64_t{18446744073709551615ull}, true, 1.5, 0.1,
                      FakeError{}, zulLog::Value::Json(R"({"K":1})")}};
  EXPECT_EQ(
      zulLog::Marshal(row),
      R"({"Cat":"qorDns","Time":"2026-01-01T08:00:00+08:00","Data":["a\u003cb\u0026c\u003e",3,-7,18446744073709551615,true,1.5,0.1,"boom \u003cx\u003e",{"K":1}]})");
}

TEST(ZulLog, TimeIsUtcPlus8WithTrimmedFraction) {
  struct Case {
    system_clock::time_point t;
    const char* want;
  };
  // 16:00 UTC is midnight of the next day at +08:00, so the date, month and year all roll over.
  const auto base = sys_days{2026y / 12 / 31} + 16h;  // crosses midnight in UTC+8
  // Trailing zeros of the fraction are dropped, so 500 ms gives .5, and a time before 1970 in UTC
  // still gets the right local date and fraction.
  const Case cases[] = {
      {base, "2027-01-01T00:00:00+08:00"},
      {base + milliseconds(500), "2027-01-01T00:00:00.5+08:00"},
      {base + microseconds(120), "2027-01-01T00:00:00.00012+08:00"},
      {base + duration_cast<system_clock::duration>(nanoseconds(123456789)),
       "2027-01-01T00:00:00.123456789+08:00"},
      {sys_days{1969y / 12 / 31} + 23h + 59min + 59s + milliseconds(250),
       "1970-01-01T07:59:59.25+08:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(zulLog::FormatTime(c.t), c.want);
}

TEST(ZulLog, LogHandsEveryRecordToTheWriterWhole) {
  std::mutex m;
  std::vector<std::string> lines;
  zulLog::SetWriter([&](const zulLog::LogRow& row) {
    std::lock_guard lock(m);
    lines.push_back(zulLog::Marshal(row));
  });
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) zulLog::Log("VpnClient", "thread", t, "n", i);
    });
  }
  // Clearing the vector joins every jthread, so all 4 × 200 = 800 records arrive before the last
  // one, which has no data and must come out as null; 801 lines in all.
  threads.clear();
  zulLog::Log("error");
  zulLog::SetWriter(nullptr);
  ASSERT_EQ(lines.size(), 801u);
  EXPECT_NE(lines.back().find(R"("Data":null)"), std::string::npos);
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    EXPECT_EQ(lines[i].rfind(R"({"Cat":"VpnClient","Time":")", 0), 0u) << lines[i];
  }
}

}  // namespace
