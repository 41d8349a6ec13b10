// A stand-in for the inference server in tests. It speaks the interface the program relies on:
// "-m … --host … --port … --api-key … -c … --parallel … -ngl … [--mmproj …]", "GET /health" and
// "POST /v1/chat/completions" with a bearer key, one answer per connection.
//
// It records each start as one line of "stand-in.starts" in its working folder: the process id,
// the working folder and the arguments, separated by tabs; and the library search path it was given
// in "stand-in.libpath" there. A file "stand-in.conf" beside the
// executable tells it to misbehave, one "key=value" a line:
//   exit_at_once=1           exit before listening
//   exit_if_ngl=999          exit before listening when "-ngl" has this value
//   ready_after_ms=N         answer "/health" with 503 for the first N ms
//   trickle_health_ms=N      answer "/health" with a head that never ends, one byte every N ms
//   trickle_health_from_child_ms=N
//                            the same from a child process, which a kill of the stand-in does not
//                            reach: it goes on until the asker goes away (at most a minute)
//   flood_health=1           answer "/health" with 200 and a body that never ends, as fast as it goes
//   expect_key=K             check the bearer key against K instead of "--api-key"
//   chat_answer_file=P       send the bytes of P (head and body) as the whole chat answer
//   chunked=1                send the echoed chat body chunked
//   hold_open=1              keep the connection open after answering a chat
//   answer_model=1           answer every chat with the first line of the model file, as read at
//                            the start (a real server loads its model once)
// By default a chat answers 200 with the request body echoed back.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::map<std::string, std::string> read_conf(const std::filesystem::path& file) {
  std::map<std::string, std::string> conf;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq != std::string::npos) conf[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return conf;
}

std::string arg_after(const std::vector<std::string>& args, const std::string& name) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == name) return args[i + 1];
  return {};
}

void send_all(int fd, const std::string& data) {
  std::size_t at = 0;
  while (at < data.size()) {
    ssize_t n = ::send(fd, data.data() + at, data.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return;
    at += static_cast<std::size_t>(n);
  }
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Reads one request: head up to the blank line, then Content-Length bytes of body.
bool read_request(int fd, std::string& head, std::string& body) {
  std::string data;
  char buf[65536];
  std::size_t end;
  while ((end = data.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    data.append(buf, static_cast<std::size_t>(n));
  }
  head = data.substr(0, end);
  body = data.substr(end + 4);
  std::size_t length = 0;
  std::string lhead = lower(head);
  auto at = lhead.find("\r\ncontent-length:");
  if (at != std::string::npos) length = std::strtoull(lhead.c_str() + at + 17, nullptr, 10);
  while (body.size() < length) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    body.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

std::string answer(int status, const std::string& body, bool chunked) {
  std::string reason = status == 200 ? "OK" : status == 503 ? "Service Unavailable" : "Unauthorized";
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Type: application/json\r\n";
  if (!chunked) return out + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  out += "Transfer-Encoding: chunked\r\n\r\n";
  // Chunks of varying size, so that the decoder must join them.
  std::size_t at = 0, size = 1;
  while (at < body.size()) {
    std::size_t n = std::min(size, body.size() - at);
    char line[32];
    std::snprintf(line, sizeof line, "%zx\r\n", n);
    out += line + body.substr(at, n) + "\r\n";
    at += n;
    size = size * 3 + 1;
  }
  return out + "0\r\n\r\n";
}

// Every read gets a byte in time, but the answer never completes.
void trickle_health(int fd, std::chrono::milliseconds every, std::chrono::seconds at_most) {
  const auto until = std::chrono::steady_clock::now() + at_most;
  std::string first = "HTTP/1.1 200 OK\r\nX-Wait: ";
  bool open = ::send(fd, first.data(), first.size(), MSG_NOSIGNAL) > 0;
  while (open && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(every);
    open = ::send(fd, "a", 1, MSG_NOSIGNAL) > 0;
  }
}

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  std::vector<std::string> args(argv + 1, argv + argc);
  fs::path self = fs::absolute(argv[0]);
  auto conf = read_conf(self.parent_path() / "stand-in.conf");

  {
    std::ofstream log("stand-in.starts", std::ios::app);
    log << ::getpid() << '\t' << fs::current_path().string();
    for (const auto& a : args) log << '\t' << a;
    log << '\n';
    const char* libpath = std::getenv("LD_LIBRARY_PATH");
    std::ofstream("stand-in.libpath") << (libpath ? libpath : "(unset)");
  }
  if (conf["exit_at_once"] == "1") return 3;
  if (!conf["exit_if_ngl"].empty() && arg_after(args, "-ngl") == conf["exit_if_ngl"]) return 4;

  std::string loaded;
  if (conf["answer_model"] == "1") std::getline(std::ifstream(arg_after(args, "-m"), std::ios::binary), loaded);

  const auto started = std::chrono::steady_clock::now();
  const long ready_after_ms = std::atol(conf["ready_after_ms"].c_str());
  const std::string key = conf.count("expect_key") ? conf["expect_key"] : arg_after(args, "--api-key");

  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(std::atoi(arg_after(args, "--port").c_str())));
  ::inet_pton(AF_INET, arg_after(args, "--host").c_str(), &a.sin_addr);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 16) != 0) return 5;

  for (;;) {
    int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) continue;
    std::string head, body;
    if (!read_request(fd, head, body)) {
      ::close(fd);
      continue;
    }
    bool authorised = head.find("\r\nAuthorization: Bearer " + key + "\r\n") != std::string::npos;
    if (!authorised) {
      send_all(fd, answer(401, "{\"error\":\"key\"}", false));
    } else if (head.rfind("GET /health ", 0) == 0 && !conf["trickle_health_ms"].empty()) {
      trickle_health(fd, std::chrono::milliseconds(std::atol(conf["trickle_health_ms"].c_str())),
                     std::chrono::hours(24 * 365));
    } else if (head.rfind("GET /health ", 0) == 0 && !conf["trickle_health_from_child_ms"].empty()) {
      ::signal(SIGCHLD, SIG_IGN);  // nobody waits for the child
      if (::fork() == 0) {
        ::close(listener);
        trickle_health(fd, std::chrono::milliseconds(std::atol(conf["trickle_health_from_child_ms"].c_str())),
                       std::chrono::minutes(1));
        ::_exit(0);
      }
    } else if (head.rfind("GET /health ", 0) == 0 && conf["flood_health"] == "1") {
      std::string first = "HTTP/1.1 200 OK\r\n\r\n";
      std::string flood(65536, 'f');
      bool open = ::send(fd, first.data(), first.size(), MSG_NOSIGNAL) > 0;
      while (open) open = ::send(fd, flood.data(), flood.size(), MSG_NOSIGNAL) > 0;
    } else if (head.rfind("GET /health ", 0) == 0) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
      bool ready = ms.count() >= ready_after_ms;
      send_all(fd, answer(ready ? 200 : 503, ready ? "{\"status\":\"ok\"}" : "{\"status\":\"loading\"}", false));
    } else if (head.rfind("POST /v1/chat/completions ", 0) == 0) {
      if (conf["answer_model"] == "1") {
        send_all(fd, answer(200, loaded, false));
      } else if (!conf["chat_answer_file"].empty()) {
        std::ifstream in(conf["chat_answer_file"], std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        send_all(fd, s.str());
      } else {
        send_all(fd, answer(200, body, conf["chunked"] == "1"));
      }
      if (conf["hold_open"] == "1") {
        // Never closes: the client's read timeout has to end the request.
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
      }
    } else {
      send_all(fd, answer(404, "{}", false));
    }
    ::close(fd);
  }
}
