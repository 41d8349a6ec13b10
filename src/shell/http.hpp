// A blocking HTTP(S) client for downloads and update checks: full TLS checks, the system's proxy
// settings (the proxy environment variables), redirects, and the body streamed as it arrives.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarn {

struct HttpRequest {
  std::string method = "GET";  // "GET" or "HEAD"
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // sent as given
  std::string user_agent;
  long connect_timeout_s = 30;
  long read_timeout_s = 0;     // a transfer that receives nothing for this long fails; 0: no limit
  bool follow_redirects = true;
  std::size_t buffer_size = 0; // receive buffer; 0: the client's default
  std::string ca_file;         // trust these authorities instead of the system's (tests); empty: system
  long low_speed_bytes = 1;    // with read_timeout_s: fewer bytes a second than this for that long fails
  long total_timeout_s = 0;    // the whole request, connection included; 0: no limit
  bool https_redirects_only = false;  // a redirect to anything but https fails the request
};

struct HttpHead {
  long status = 0;
  std::string reason;                              // the reason phrase as the server sent it
  std::optional<std::uint64_t> content_length;     // none when absent or not a plain number
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased, values trimmed
};

struct HttpResult {
  std::optional<HttpHead> head;  // the final response's head, when one arrived
  std::string error;             // the client's own text; empty on success
  bool aborted = false;          // the sink asked to stop
};

// Receives the final response's head with each piece of its body; false stops the transfer.
using HttpSink = std::function<bool(const HttpHead& head, std::string_view bytes)>;

// Runs one request to its end on the calling thread. A status outside 2xx is not an error here:
// the caller reads it from the head.
HttpResult http_fetch(const HttpRequest& request, const HttpSink& sink);

// The value of a header of the head, by lower-case name.
std::optional<std::string> header_value(const HttpHead& head, std::string_view lower_name);

}  // namespace quarn
