// The application's answers by kind: every kind's series from the start, one count a call, and
// a handler that ends by an exception counted as failed, one that returns not.
#include "src/answers/answers.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "platform/metrics/metrics.h"
#include "support/samples.h"

namespace {

using src::answers::Kind;
using tests::support::ParseSamples;
using tests::support::Samples;

std::string series(const std::string& kind) {
  return "talvero_http_answers_total{kind=\"" + kind + "\"}";
}

const char* const kinds[] = {"fixed",     "form_failed", "database_down",
                             "unmatched", "overloaded",  "failed"};

TEST(Answers, EveryKindIsOnThePageFromTheStart) {
  const Samples now = ParseSamples(platform::metrics::Text());
  for (const char* kind : kinds) {
    ASSERT_EQ(now.count(series(kind)), 1u) << kind;
    EXPECT_EQ(now.at(series(kind)), 0) << kind;
  }
}

TEST(Answers, EachCountAndEachFailedHandlerMovesItsKindOnly) {
  const Samples before = ParseSamples(platform::metrics::Text());
  src::answers::Count(Kind::fixed);
  src::answers::Count(Kind::fixed);
  src::answers::Count(Kind::unmatched);
  { const src::answers::FailureCount returned; }
  EXPECT_THROW(
      {
        const src::answers::FailureCount threw;
        throw std::runtime_error("handler failed");
      },
      std::runtime_error);
  // A handler that ends normally while an outer exception unwinds is no failure of its own.
  try {
    struct Inner {
      ~Inner() { const src::answers::FailureCount inner; }
    };
    Inner unwinding;
    throw std::runtime_error("outer");
  } catch (const std::runtime_error&) {
  }
  const Samples after = ParseSamples(platform::metrics::Text());
  const struct {
    const char* kind;
    double delta;
  } expected[] = {{"fixed", 2},     {"form_failed", 0}, {"database_down", 0},
                  {"unmatched", 1}, {"overloaded", 0},  {"failed", 1}};
  for (const auto& e : expected) {
    EXPECT_EQ(tests::support::Delta(before, after, series(e.kind)), e.delta) << e.kind;
  }
}

}  // namespace
