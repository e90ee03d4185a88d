/*
 * Tests how raised failures become Error values: texts and Errors pass through unchanged, other
 * thrown values become PanicErrs, and only the logging boundary writes a log line, even for an
 * empty message.
 */
#include "zul/zulErr/zulErr.h"

#include <gtest/gtest.h>

#include "zul/zulLog/zulLog.h"
#include "zul/zulTesting/zulTesting.h"

namespace {

TEST(ZulErr, PanicToErrorConvertsRaisedValues) {
  auto ok = zulErr::PanicToError([] {});
  EXPECT_TRUE(ok.has_value());

  auto text = zulErr::PanicToError([] { zulErr::Panic(std::string("[x] broke")); });
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().Message(), "[x] broke");
  EXPECT_FALSE(text.error().IsPanicErr());

  const zulErr::Error original("[y] original");
  auto same = zulErr::PanicToError([&] { zulErr::Panic(original); });
  ASSERT_FALSE(same);
  EXPECT_EQ(same.error(), original);

  // A thrown int is neither Error nor text, so it becomes a PanicErr whose message is its decimal
  // form.
  auto five = zulErr::PanicToError([] { throw 5; });
  ASSERT_FALSE(five);
  EXPECT_TRUE(five.error().IsPanicErr());
  EXPECT_EQ(five.error().Message(), "5");

  auto must = zulErr::PanicToError(
      [] { zulErr::Must(zulErr::Result<int>(zulErr::Fail("[Must] failed"))); });
  ASSERT_FALSE(must);
  EXPECT_EQ(must.error().Message(), "[Must] failed");
}

TEST(ZulErr, PanicToErrorDoesNotLogButTheLoggingFormDoes) {
  zulTesting::LogCapture log;
  (void)zulErr::PanicToError([] { zulErr::Panic(std::string("quiet")); });
  EXPECT_TRUE(log.Lines().empty());

  auto r = zulErr::PanicToErrorAndLog([] { zulErr::Panic(std::string("loud <1>")); });
  ASSERT_FALSE(r);
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_NE(log.Lines()[0].find(R"("Cat":"error")"), std::string::npos);
  EXPECT_NE(log.Lines()[0].find(R"("Data":["loud \u003c1\u003e",[{"File":)"), std::string::npos)
      << log.Lines()[0];
}

TEST(ZulErr, AnErrorWithAnEmptyMessageIsStillLogged) {
  zulTesting::LogCapture log;
  zulErr::LogErrorWithStack(zulErr::Error());
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_NE(log.Lines()[0].find(R"("Data":["",[)"), std::string::npos) << log.Lines()[0];
  // Second log line: a raised Error with no message still logs and still counts as a failure.
  auto st = zulErr::PanicToErrorAndLog([] { zulErr::Panic(zulErr::Error()); });
  EXPECT_FALSE(st) << "a raised empty error is still a failure";
  EXPECT_EQ(log.Lines().size(), 2u);
}

}  // namespace
