// The application's answers counted by kind. Every answer of the service's own carries status
// 200, its errors travelling in the body, so the status cannot tell an error list from the
// normal answer: the kind can. Counting is lock-free and takes no allocation; safe from any
// thread.
#pragma once

#include <cstddef>

namespace src::answers {

// The kinds, in the order of the metric's label values.
enum class Kind : std::size_t {
  fixed,         // the sample controller's normal answer, its fixed error list
  formFailed,    // the sample controller found a form or query that does not parse: no body
  databaseDown,  // the database check at start-up failed: the error list saying so
  unmatched,     // no route took the path: no body
  overloaded,    // past TALVERO_MAX_IN_FLIGHT: the error list with 503
  failed,        // the handler failed: logged, and the connection closed unanswered
};

// Counts one answer of `kind` in talvero_http_answers_total.
void Count(Kind kind);

// Counts the request as failed when it ends by an exception that escapes the handler, for the
// length of the handler's run.
class FailureCount {
 public:
  FailureCount();
  ~FailureCount();
  FailureCount(const FailureCount&) = delete;
  FailureCount& operator=(const FailureCount&) = delete;

 private:
  int unwinding_;  // exceptions in flight when the handler began
};

}  // namespace src::answers
