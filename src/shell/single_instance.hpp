// One running instance per user and application identifier. A later start hands its arguments and
// working folder to the running one over a Unix socket in a private per-user folder.
#pragma once
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace quarn {

struct HandOver {
  std::vector<std::string> args;  // the second start's command line, its program path first
  std::string cwd;
  // What the desktop gave the second start to bring a window forward with (empty when nothing):
  // a desktop with focus-stealing prevention lets the running instance take the focus with it.
  std::string activation_token;
};

// The second start's own token: "XDG_ACTIVATION_TOKEN", else "DESKTOP_STARTUP_ID", else empty.
std::string activation_token_from_environment();

// The private folder that holds the socket: "$XDG_RUNTIME_DIR/<identifier>" when that runtime
// folder is usable, else "/tmp/<identifier>-<uid>". Created 0700; refused when it exists with
// another owner or wider permissions.
std::filesystem::path instance_folder(const std::string& identifier);

// The socket the running instance listens on, in that folder.
std::filesystem::path instance_socket(const std::string& identifier);

// What a later start sends: "QRN1", the argument count, then the working folder and each argument,
// each behind its length (32-bit little-endian numbers). With an activation token it is "QRN2" in
// place of "QRN1", and the token follows the arguments the same way; without one the message is the
// form that every earlier build reads.
std::string encode_hand_over(const HandOver& h);

enum class Claim { first, handed_over };

// How the running instance serves later starts. The program uses the defaults; tests shorten or
// lengthen the times, and step in where the service lets go of a start.
struct ServeSettings {
  std::chrono::milliseconds message_time{5000};  // for a start's whole message, from when it is taken in
  std::chrono::milliseconds confirm_time{3000};  // then for its confirmation
  // Runs on the serving thread as it gives up on a start, after its last look for a confirmation and
  // just before it closes the connection; empty: nothing.
  std::function<void()> letting_go;
};

// Either hands this start over to the running instance (handed_over) or becomes the running
// instance and serves later starts on a thread of its own. When the service cannot be set up the
// start goes on as the first instance, without it. So does a start whose hand-over the running
// instance does not take within a few seconds (it cannot be reached, or does not acknowledge): it
// runs as a program of its own rather than lose its arguments. The running instance counts a
// hand-over only once the later start has confirmed that it got the acknowledgement, so exactly one
// of the two opens what it carries. Each later start has a few seconds for its message; slow or
// idle ones hold up no other.
// A confirmed start waits in the service until it is taken (take_hand_overs); `on_confirmed` runs
// on the serving thread each time one joins, and must carry the taking to where it belongs.
// A hand-over without a token carries the one of this process's environment.
Claim claim_instance(const std::string& identifier, const HandOver& self, std::function<void()> on_confirmed,
                     ServeSettings settings = {});

// The confirmed starts that wait, oldest first. None while the service stops answering: they stay
// for answer_second_starts_again or finish_serving.
std::vector<HandOver> take_hand_overs();

// For a process that is ending: later starts find no running instance and run as programs of their
// own. Returns once every start under way is settled: one without an answer yet is closed unanswered
// and runs by itself; one that has its answer either has confirmed already, and waits in the
// service, or its confirmation fails at its sender. The socket is set aside, so that the second call
// puts it back (unless another instance has taken its place) when the process goes on after all.
// Each does nothing in a process that serves no later starts, or that already does what it asks.
void stop_answering_second_starts();
void answer_second_starts_again();

// The process ends now: stops answering, removes the socket set aside, and answers the confirmed
// starts that nobody took and nobody will take. The service is done with afterwards.
std::vector<HandOver> finish_serving();

// Runs each start as the program it would have been had it not been handed over: `program` with
// the start's arguments after its program path, in the start's working folder, detached.
void run_by_themselves(const std::vector<HandOver>& starts, const std::filesystem::path& program);

}  // namespace quarn
