// Match on the service's catch-all route, against compiling the pattern afresh and collecting
// every match for each request, which is what the kept compiled pattern saves.
#include <benchmark/benchmark.h>
#include <re2/re2.h>

#include <string>
#include <vector>

#include "core/router/router.h"

namespace {

class Discard : public platform::http::ResponseWriter {
 public:
  platform::http::Headers& Header() override { return header_; }
  void WriteHeader(int) override {}
  std::size_t Write(std::string_view data) override { return data.size(); }

 private:
  platform::http::Headers header_;
};

const char* const servicePattern = "\\/(.*)";

void matchPath(benchmark::State& state, const std::string& path) {
  const core::router::Routes routes{
      {servicePattern,
       [](platform::http::ResponseWriter&, platform::http::Request&,
          const core::router::Vars& vars) { benchmark::DoNotOptimize(vars.data()); }}};
  Discard w;
  platform::http::Request r;
  r.path = path;
  for (auto _ : state) benchmark::DoNotOptimize(routes.Match(w, r));
}

void BM_MatchKept(benchmark::State& state) { matchPath(state, "/api/users/42/profile"); }
BENCHMARK(BM_MatchKept);

// A path with bytes outside valid UTF-8 takes the translating road.
void BM_MatchKeptInvalidUTF8(benchmark::State& state) {
  matchPath(state, "/api/users/\xFF\xFE/profile");
}
BENCHMARK(BM_MatchKeptInvalidUTF8);

void BM_CompileAndFindAll(benchmark::State& state) {
  const std::string path = "/api/users/42/profile";
  for (auto _ : state) {
    RE2 re(std::string("(?m)") + servicePattern);
    std::vector<std::vector<std::string>> matches;
    re2::StringPiece sub[2];
    std::size_t pos = 0;
    while (pos <= path.size() && re.Match(path, pos, path.size(), RE2::UNANCHORED, sub, 2)) {
      matches.push_back({std::string(sub[0]), std::string(sub[1])});
      const std::size_t end = sub[0].data() - path.data() + sub[0].size();
      pos = end > pos ? end : pos + 1;
    }
    benchmark::DoNotOptimize(matches.data());
  }
}
BENCHMARK(BM_CompileAndFindAll);

}  // namespace
