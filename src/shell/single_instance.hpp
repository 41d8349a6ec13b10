// One running instance per user and application identifier. A later start hands its arguments and
// working folder to the running one over a Unix socket in a private per-user folder.
#pragma once
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace quarn {

struct HandOver {
  std::vector<std::string> args;  // the second start's command line, its program path first
  std::string cwd;
};

// The private folder that holds the socket: "$XDG_RUNTIME_DIR/<identifier>" when that runtime
// folder is usable, else "/tmp/<identifier>-<uid>". Created 0700; refused when it exists with
// another owner or wider permissions.
std::filesystem::path instance_folder(const std::string& identifier);

// The socket the running instance listens on, in that folder.
std::filesystem::path instance_socket(const std::string& identifier);

// What a later start sends: "QRN1", the argument count, then the working folder and each argument,
// each behind its length (32-bit little-endian numbers).
std::string encode_hand_over(const HandOver& h);

enum class Claim { first, handed_over };

// Either hands this start over to the running instance (handed_over) or becomes the running
// instance and serves later starts on a thread of its own, calling `on_hand_over` for each of them
// (the callback runs on that thread; it must carry the work to the main thread itself). When the
// service cannot be set up the start goes on as the first instance, without it.
Claim claim_instance(const std::string& identifier, const HandOver& self,
                     std::function<void(HandOver)> on_hand_over);

}  // namespace quarn
