/*
 * Runs one HTTP request through libcurl's easy interface on the calling thread. http_fetch keeps a
 * Transfer on its stack and gives its address to both callbacks: on_header builds the head line by
 * line, and on_body passes that head with each piece of the body to the sink. Both run inside
 * curl_easy_perform, so the Transfer, the error buffer and the header list must live until it
 * returns. Only then are the head and the abort flag moved into the result.
 */
#include "shell/http.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "shell/text.hpp"

namespace quarn {

namespace {

struct Transfer {
  const HttpSink* sink = nullptr;
  HttpHead head;
  bool have_head = false;
  bool aborted = false;
};

// The result is a view into the caller's buffer. Line ends are cut only at the back, where libcurl
// leaves the CR LF of a header line.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

std::optional<std::uint64_t> plain_number(std::string_view s) {
  // Nineteen digits stay below 2^64 (about 1.8e19), so the sum below cannot overflow. Longer input
  // is refused, leading zeros included.
  if (s.empty() || s.size() > 19) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

// Every response of a redirect chain starts with its status line; only the last one counts.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  // Interim answers such as 100 Continue begin with a status line too, so they are also dropped
  // when the next one resets the head.
  if (line.starts_with("HTTP/")) {
    t->head = HttpHead{};
    t->have_head = true;
    // "HTTP/1.1 404 Not Found" leaves "404 Not Found", so the space at 3 splits status 404 from
    // the reason. A line without a space leaves nothing, and the status stays 0.
    std::string_view rest = line.substr(line.find(' ') == std::string_view::npos ? line.size() : line.find(' ') + 1);
    std::size_t sp = rest.find(' ');
    std::string_view code = trim(rest.substr(0, sp));
    if (auto n = plain_number(code)) t->head.status = static_cast<long>(*n);
    t->head.reason = sp == std::string_view::npos ? "" : std::string(trim(rest.substr(sp + 1)));
    return size * count;
  }
  std::size_t colon = line.find(':');
  // The blank line that ends the headers lands here. The full size must still be returned, since
  // libcurl fails the transfer on any other count.
  if (colon == std::string_view::npos) return size * count;
  std::string name = ascii_lower(line.substr(0, colon));
  std::string value(trim(line.substr(colon + 1)));
  // Repeated headers each get their own entry, while content_length follows the last one. The
  // value is parsed before it is moved away.
  if (name == "content-length") t->head.content_length = plain_number(value);
  t->head.headers.emplace_back(std::move(name), std::move(value));
  return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (!(*t->sink)(t->head, std::string_view(data, size * count))) {
    t->aborted = true;
    // Taking fewer bytes than offered makes libcurl stop with a write error, so an aborted result
    // carries an error text as well.
    return 0;
  }
  return size * count;
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

HttpResult http_fetch(const HttpRequest& request, const HttpSink& sink) {
  global_init();
  HttpResult result;
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) {
    result.error = curl_easy_strerror(CURLE_FAILED_INIT);
    return result;
  }
  CURL* h = curl.get();
  Transfer t;
  t.sink = &sink;
  char errbuf[CURL_ERROR_SIZE] = {};

  curl_slist* headers = nullptr;
  for (const auto& [name, value] : request.headers) headers = curl_slist_append(headers, (name + ": " + value).c_str());
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> header_list(headers, curl_slist_free_all);

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  // Keeps libcurl from using signals for its timeouts, which would not suit a program with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, request.https_redirects_only ? "https" : "http,https");
  if (request.method == "HEAD") curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  if (!request.user_agent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, request.user_agent.c_str());
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, request.connect_timeout_s);
  if (request.read_timeout_s > 0) {
    // A limit of 0 would switch the speed check off, hence at least 1. With 30 s and 1 byte, a
    // transfer below one byte a second for 30 s fails.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, request.low_speed_bytes > 0 ? request.low_speed_bytes : 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, request.read_timeout_s);
  }
  if (request.total_timeout_s > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT, request.total_timeout_s);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  // Older clients follow a redirect loop for ever.
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 30L);
  if (request.buffer_size > 0) curl_easy_setopt(h, CURLOPT_BUFFERSIZE, static_cast<long>(request.buffer_size));
  if (!request.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, request.ca_file.c_str());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);

  CURLcode rc = curl_easy_perform(h);
  // A transfer that breaks off after its headers still reports the head, together with the error.
  if (t.have_head) result.head = std::move(t.head);
  result.aborted = t.aborted;
  // libcurl may fail without filling the buffer, so the general text for the code stands in.
  if (rc != CURLE_OK) result.error = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  return result;
}

std::optional<std::string> header_value(const HttpHead& head, std::string_view lower_name) {
  // The first match wins, and the comparison is exact: a name with capitals finds nothing, as the
  // stored names are lower-case.
  for (const auto& [name, value] : head.headers)
    if (name == lower_name) return value;
  return std::nullopt;
}

}  // namespace quarn
