// Calls per second through Curl against a loopback peer, over a kept connection and from many
// threads at once.
#include <benchmark/benchmark.h>

#include "src/lib/curl/curl.h"
#include "support/peer.h"

namespace {

using src::lib::curl::Curl;

tests::support::Peer& peer() {
  static tests::support::Peer p(tests::support::Respond(200, R"({"id_user":1,"url_token":"t"})"));
  return p;
}

void BM_PostOverKeptConnection(benchmark::State& state) {
  const src::lib::curl::Request request{peer().Url("/api/sign/user_data"), "POST",
                                        std::map<std::string, std::string>{{"Auth", "token"}},
                                        std::nullopt};
  for (auto _ : state) {
    auto [body, err] = Curl(request);
    if (!err.empty()) state.SkipWithError(err.c_str());
    benchmark::DoNotOptimize(body);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PostOverKeptConnection);
BENCHMARK(BM_PostOverKeptConnection)->Threads(2)->UseRealTime();
BENCHMARK(BM_PostOverKeptConnection)->Threads(8)->UseRealTime();

}  // namespace
