#include "src/answers/answers.h"

#include <exception>

#include "platform/metrics/metrics.h"

namespace src::answers {

namespace {

const platform::metrics::Counter answers(
    "talvero_http_answers_total",
    "Answers of the application by kind, whatever their status (its own are all 200): the sample "
    "controller's fixed error list (fixed), its empty answer to a form or query that does not "
    "parse (form_failed), the error list of a failed database check (database_down), the empty "
    "answer to a path no route takes (unmatched), the 503 past the most requests in flight "
    "(overloaded), and a handler that failed, its connection closed unanswered (failed).",
    {{"kind", {"fixed", "form_failed", "database_down", "unmatched", "overloaded", "failed"}}});

}  // namespace

void Count(Kind kind) { answers.Add(static_cast<std::size_t>(kind)); }

FailureCount::FailureCount() : unwinding_(std::uncaught_exceptions()) {}

FailureCount::~FailureCount() {
  if (std::uncaught_exceptions() > unwinding_) Count(Kind::failed);
}

}  // namespace src::answers
