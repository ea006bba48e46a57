// Requests per second through the HTTP server on one kept-alive loopback connection, with a
// handler that answers like the service does: the JSON error list through the response
// holder. Compares a fresh connection per request against a kept one.
#include <benchmark/benchmark.h>

#include <stdexcept>
#include <string>

#include "core/errorHandler/errorHandler.h"
#include "core/response/response.h"
#include "support/client.h"
#include "support/server.h"

namespace {

void answer(platform::http::ResponseWriter& w, platform::http::Request&) {
  core::response::SetResponseWriter(w);
  core::errorHandler::Errors errors;
  errors.InvalidParameter("username", "Usuário não disponível");
  errors.InternalError("Ocorreu um erro interno");
  errors.ActionForbidden("Ocorreu um erro interno2");
  core::response::JSON(errors);
}

// A server on a free loopback port, served by a thread of its own for the benchmark's run.
struct Running : tests::support::RunningServer {
  Running() : RunningServer(answer) {
    if (!Ready()) throw std::runtime_error(Failure());
  }
};

const std::string request = "GET /bench HTTP/1.1\r\nHost: bench\r\n\r\n";

void BM_KeptConnection(benchmark::State& state) {
  Running server;
  tests::support::Client client(server.Port());
  for (auto _ : state) {
    auto response = client.RoundTrip(request);
    if (!response || response->status != 200) state.SkipWithError("no answer");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KeptConnection)->UseRealTime();

void BM_ConnectionPerRequest(benchmark::State& state) {
  Running server;
  for (auto _ : state) {
    tests::support::Client client(server.Port());
    auto response = client.RoundTrip(request);
    if (!response || response->status != 200) state.SkipWithError("no answer");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConnectionPerRequest)->UseRealTime();

}  // namespace
