#include "cmd/tts/response_writer.h"

#include <mutex>

#include "cmd/tts/service.h"

namespace tts {

// Placeholder until request processing lands: every request is a bad call.
void processCall(ResponseWriter& w, const Request& r, types::AudioPayload a) {
  (void)a;
  std::scoped_lock lock(m);
  http::response<http::string_body> res{http::status::bad_request, r.version()};
  res.prepare_payload();
  stats.badCalls += 1;
  w.Send(std::move(res));
}

}  // namespace tts
