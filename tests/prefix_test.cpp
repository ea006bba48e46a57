// A service's own names for the framework's settings and metrics: once a prefix is chosen, every
// setting declared as TALVERO_<REST> is read, named in failures and listed as <prefix>_<REST>,
// and every family registered as talvero_<rest> is shown as <prefix>_<rest>; other names stay.
// A prefix that would break the names is refused and changes nothing. The prefixes are the
// process's, so every case here puts the declared ones back.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "platform/env/env.h"
#include "platform/metrics/metrics.h"
#include "support/samples.h"

namespace {

namespace env = platform::env;
namespace metrics = platform::metrics;
using namespace std::chrono_literals;

constexpr env::Setting<env::Seconds> framework{"TALVERO_PREFIX_TEST_WAIT", "a wait", 30s};
constexpr env::Setting<env::Secret> secret{"TALVERO_PREFIX_TEST_KEY", "a key", "", "empty"};
constexpr env::Setting<env::Text> own{"SHELF_PREFIX_TEST_NAME", "a name", "none"};

// Puts the declared prefixes back, however the case ends.
struct DeclaredPrefixes {
  ~DeclaredPrefixes() {
    EXPECT_TRUE(env::UsePrefix("TALVERO"));
    EXPECT_TRUE(metrics::UsePrefix("talvero"));
  }
};

TEST(SettingsPrefix, FrameworkSettingsAreReadReportedAndListedUnderTheChosenPrefix) {
  DeclaredPrefixes restore;
  ::setenv("TALVERO_PREFIX_TEST_WAIT", "5", 1);
  ::setenv("SHELF_PREFIX_TEST_WAIT", "not seconds", 1);
  ::setenv("SHELF_PREFIX_TEST_NAME", "left as declared", 1);
  ASSERT_EQ(*framework.Read(), 5s) << "the declared name, before a prefix is chosen";
  ASSERT_TRUE(env::UsePrefix("SHELF"));
  EXPECT_EQ(framework.Read().error(),
            "SHELF_PREFIX_TEST_WAIT: must be a positive whole number of seconds");
  ::setenv("SHELF_PREFIX_TEST_WAIT", "7", 1);
  EXPECT_EQ(*framework.Read(), 7s);
  EXPECT_EQ(*framework.ReadOr(9s), 7s);
  ::unsetenv("SHELF_PREFIX_TEST_WAIT");
  EXPECT_EQ(*framework.Read(), 30s) << "TALVERO_PREFIX_TEST_WAIT is not read any more";
  EXPECT_EQ(*own.Read(), "left as declared");
  EXPECT_EQ(framework.Describe().names, "SHELF_PREFIX_TEST_WAIT");
  EXPECT_EQ(secret.Describe().names, "SHELF_PREFIX_TEST_KEY / SHELF_PREFIX_TEST_KEY_FILE");
  EXPECT_EQ(own.Describe().names, "SHELF_PREFIX_TEST_NAME");
  EXPECT_EQ(env::Variable("TALVERO_X"), "SHELF_X");
  EXPECT_EQ(env::Variable("TALVEROX"), "TALVEROX") << "only the whole first word is replaced";
  ASSERT_TRUE(env::UsePrefix("TALVERO"));
  EXPECT_EQ(framework.Describe().names, "TALVERO_PREFIX_TEST_WAIT");
  EXPECT_EQ(*framework.Read(), 5s);
  ::unsetenv("TALVERO_PREFIX_TEST_WAIT");
  ::unsetenv("SHELF_PREFIX_TEST_NAME");
}

TEST(SettingsPrefix, APrefixThatIsNotAnUpperCaseWordIsRefusedAndChangesNothing) {
  DeclaredPrefixes restore;
  ASSERT_TRUE(env::UsePrefix("SHELF2"));
  for (const std::string refused :
       {"", "shelf", "2SHELF", "_SHELF", "SHE LF", "SHELF-X", "SHÉLF"}) {
    const platform::result::Status chosen = env::UsePrefix(refused);
    EXPECT_FALSE(chosen) << refused;
    EXPECT_NE(chosen.error().find("must be an upper-case letter"), std::string::npos) << refused;
    EXPECT_EQ(env::Variable("TALVERO_X"), "SHELF2_X") << refused;
  }
  for (const std::string taken : {"S", "SHELF_API", "NOTES9"}) {
    EXPECT_TRUE(env::UsePrefix(taken)) << taken;
    EXPECT_EQ(env::Variable("TALVERO_X"), taken + "_X");
  }
}

const metrics::Counter frameworkCounter("talvero_prefix_test_calls_total", "Calls.");
const metrics::Gauge ownGauge("shelf_prefix_test_open", "Open.");
// Two families that one prefix would show under one name.
const metrics::Gauge notesDepth("notes_prefix_test_depth", "Depth.");
const metrics::Gauge frameworkDepth("talvero_prefix_test_depth", "Depth too.");

TEST(MetricsPrefix, FrameworkFamiliesAreShownUnderTheChosenPrefixAndOthersAsRegistered) {
  DeclaredPrefixes restore;
  frameworkCounter.Add(0, 3);
  ownGauge.Add(2);
  ASSERT_TRUE(metrics::UsePrefix("shelf"));
  const std::string page = metrics::Text();
  const tests::support::Samples samples = tests::support::ParseSamples(page);
  EXPECT_EQ(tests::support::Sample(samples, "shelf_prefix_test_calls_total"), 3);
  EXPECT_EQ(tests::support::Sample(samples, "shelf_prefix_test_open"), 2);
  EXPECT_NE(page.find("# HELP shelf_prefix_test_calls_total Calls.\n"
                      "# TYPE shelf_prefix_test_calls_total counter\n"),
            std::string::npos);
  EXPECT_EQ(page.find("talvero_"), std::string::npos) << page;
  ASSERT_TRUE(metrics::UsePrefix("talvero"));
  EXPECT_EQ(tests::support::Sample(tests::support::ParseSamples(metrics::Text()),
                                   "talvero_prefix_test_calls_total"),
            3);
}

TEST(MetricsPrefix, APrefixThatBreaksTheNamesOrMakesTwoFamiliesOneIsRefused) {
  DeclaredPrefixes restore;
  const struct {
    std::string prefix, why;
  } cases[] = {
      {"9shelf", "must start a metric name"},
      {"she-lf", "must start a metric name"},
      {"notes", "two families would show as \"notes_prefix_test_depth\""},
  };
  for (const auto& c : cases) {
    const platform::result::Status chosen = metrics::UsePrefix(c.prefix);
    EXPECT_FALSE(chosen) << c.prefix;
    EXPECT_NE(chosen.error().find(c.why), std::string::npos) << chosen.error();
    EXPECT_NE(metrics::Text().find("talvero_prefix_test_calls_total"), std::string::npos)
        << c.prefix << ": the page changed";
  }
  ASSERT_TRUE(metrics::UsePrefix("other"));
  EXPECT_THROW(metrics::Counter("other_prefix_test_calls_total", "Shown twice."),
               std::invalid_argument);
}

}  // namespace
