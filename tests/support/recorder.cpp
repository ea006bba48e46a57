/*
 * Keeps a response in memory, where the first status latches and snapshots the headers sent with
 * it.
 */
#include "support/recorder.h"

namespace tests::support {

void Recorder::WriteHeader(int status) {
  if (wrote_) return;
  wrote_ = true;
  code_ = status;
  sent_ = header_;
}

std::size_t Recorder::Write(std::string_view data) {
  WriteHeader(200);
  body_.append(data);
  return data.size();
}

}  // namespace tests::support
