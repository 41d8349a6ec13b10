#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include "ai/ai_fixture.hpp"
#include "ai/chat.hpp"
#include "ai/commands.hpp"
#include "ai/records.hpp"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::install_stand_in;
using test::put_file;
using test::stand_in_starts;

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }
std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

struct Chat : ::testing::Test {
  test::TestApp t;
  fs::path own;
  // Passed anew on each chat() call, so a test changes the start bounds or the reply timeout by
  // assigning here before it chats.
  ChatBounds bounds{{20'000ms, 400ms, 5}, 30};
  void SetUp() override {
    own = *own_ai_folder(t.app);
    put_file(own / "model.gguf");
  }
  void TearDown() override { stop_engine(t.app); }

  // Answers none on success, else the error text. `reply` is overwritten either way, so nothing
  // from an earlier chat stays in it.
  std::optional<std::string> chat(const std::string& body, std::string& reply) {
    Bytes out;
    auto err = chat_with_engine(t.app, body_from_wire(false, bytes_of(body)), out, bounds);
    reply = text_of(out);
    return err;
  }
  // Reads the slot, not the process: -1 means an empty slot, while a pid may belong to a server
  // that has already died. It takes the slot's lock, so don't call it while holding that lock.
  long running_pid() {
    Ai& ai = state<Ai>(t.app.records);
    std::lock_guard lk(ai.lock);
    return ai.engine ? ai.engine->child.pid : -1;
  }
};

TEST_F(Chat, StartsOnceAndReusesTheServer) {
  install_stand_in(own);
  std::string reply;
  ASSERT_EQ(chat(R"({"messages":[]})", reply), std::nullopt);
  EXPECT_EQ(reply, R"({"messages":[]})");
  long pid = running_pid();
  // A new model in the same folder keeps the running server.
  put_file(own / "model.gguf", "newer");
  ASSERT_EQ(chat("second", reply), std::nullopt);
  EXPECT_EQ(reply, "second");
  EXPECT_EQ(running_pid(), pid);
  EXPECT_EQ(stand_in_starts(own).size(), 1u);

  stop_engine(t.app);
  EXPECT_EQ(running_pid(), -1);
  // A zombie still counts as alive for wait_gone, so this passes only once the ended server has
  // also been collected.
  EXPECT_TRUE(test::wait_gone(pid));
  stop_engine(t.app);  // an empty slot: nothing to do
}

TEST_F(Chat, ChunkedRepliesAndEngineStatuses) {
  struct Case {
    const char* what;
    std::string conf;
    std::optional<std::string> answer_file;
    std::optional<std::string> error;
    std::string reply;
  };
  // The last row is wrong twice, in its status and in its chunk size "zz"; the broken chunk is the
  // error expected, not "engine 500".
  const Case cases[] = {
      {"chunked echo", "chunked=1\n", std::nullopt, std::nullopt, "a chat body of some length"},
      {"status 400", "", "HTTP/1.1 400 Bad Request\r\nContent-Length: 2\r\n\r\n{}", "engine 400", ""},
      // Only 200 is a reply: other successes and redirects are engine errors too.
      {"status 201", "", "HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\n{}", "engine 201", ""},
      {"status 204", "", "HTTP/1.1 204 No Content\r\n\r\n", "engine 204", ""},
      {"status 301", "", "HTTP/1.1 301 Moved Permanently\r\nLocation: /v2/chat\r\nContent-Length: 2\r\n\r\n{}",
       "engine 301", ""},
      {"status 404", "", "HTTP/1.1 404 Not Found\r\nContent-Length: 2\r\n\r\n{}", "engine 404", ""},
      {"status 500 with a bad chunk", "", "HTTP/1.1 500 Oops\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       "bad chunk", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A failed chat keeps its server, so without this stop the next case would reuse it instead of
    // starting one under its own conf.
    stop_engine(t.app);
    std::string conf = c.conf;
    if (c.answer_file) {
      // The answers contain line breaks, and the conf is made of key=value lines, so the conf
      // names a file holding the answer.
      put_file(own / "answer.bin", *c.answer_file);
      conf += "chat_answer_file=" + (own / "answer.bin").string() + "\n";
    }
    install_stand_in(own, conf);
    std::string reply;
    EXPECT_EQ(chat("a chat body of some length", reply), c.error);
    if (!c.error) {
      EXPECT_EQ(reply, c.reply);
    }
  }
}

TEST_F(Chat, AServerThatKeepsTheConnectionOpenTimesOut) {
  install_stand_in(own, "hold_open=1\n");
  bounds.reply_timeout_s = 1;
  std::string reply;
  // Error 11 is EAGAIN on Linux, which a blocking socket read gives when its receive timeout runs
  // out.
  EXPECT_EQ(chat("hi", reply), "Resource temporarily unavailable (os error 11)");
  EXPECT_NE(running_pid(), -1);  // a failed chat keeps the engine
}

TEST_F(Chat, FallsBackToNoGpuLayers) {
  install_stand_in(own, "exit_if_ngl=999\n");
  std::string reply;
  ASSERT_EQ(chat("hi", reply), std::nullopt);
  auto starts = stand_in_starts(own);
  ASSERT_EQ(starts.size(), 2u);
  // Index 13 is the value after "-ngl": six option and value pairs fill 0 to 11, and "-ngl" itself
  // is 12.
  EXPECT_EQ(starts[0].args[13], "999");
  EXPECT_EQ(starts[1].args[13], "0");
  EXPECT_TRUE(test::wait_gone(starts[0].pid));
  EXPECT_EQ(running_pid(), starts[1].pid);
}

TEST_F(Chat, BothStartsFail) {
  install_stand_in(own, "exit_at_once=1\n");
  std::string reply;
  EXPECT_EQ(chat("hi", reply), "the local AI could not start");
  EXPECT_EQ(stand_in_starts(own).size(), 2u);
  EXPECT_EQ(running_pid(), -1);
}

TEST_F(Chat, ReplacesAKilledServer) {
  install_stand_in(own);
  std::string reply;
  ASSERT_EQ(chat("one", reply), std::nullopt);
  long first = running_pid();
  ::kill(static_cast<pid_t>(first), SIGKILL);
  // Not wait_gone: the killed server is this process's child and may stay a zombie until the next
  // chat deals with it, which wait_gone would take for alive.
  ASSERT_TRUE(test::wait_ended(first));
  ASSERT_EQ(chat("two", reply), std::nullopt);
  EXPECT_EQ(reply, "two");
  EXPECT_NE(running_pid(), first);
  EXPECT_EQ(stand_in_starts(own).size(), 2u);
}

TEST_F(Chat, ANewEngineReplacesTheServer) {
  install_stand_in(own);
  std::string reply;
  ASSERT_EQ(chat("one", reply), std::nullopt);
  long first = running_pid();
  install_stand_in(own / "e-0123456789ab");
  // With engine.ok naming the subfolder, its engine is used instead of the one at the top, so the
  // running server is replaced. A newer model alone does not do that.
  put_file(own / "engine.ok", "e-0123456789ab\n");
  ASSERT_EQ(chat("two", reply), std::nullopt);
  EXPECT_TRUE(test::wait_gone(first));
  auto starts = stand_in_starts(own / "e-0123456789ab");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(running_pid(), starts[0].pid);
}

TEST_F(Chat, AnotherEditionsServerGivesWayToTheOwnFolder) {
  fs::remove_all(own);
  fs::path other = test::edition_ai(t, "com.orzak.quarndossel");
  put_file(other / "model.gguf");
  install_stand_in(other);
  std::string reply;
  ASSERT_EQ(chat("one", reply), std::nullopt);
  long first = running_pid();
  // put_file creates the missing parent folders, so this also brings back the own folder removed
  // above.
  put_file(own / "model.gguf");
  install_stand_in(own);
  ASSERT_EQ(chat("two", reply), std::nullopt);
  EXPECT_TRUE(test::wait_gone(first));
  EXPECT_EQ(stand_in_starts(own).size(), 1u);
}

TEST_F(Chat, NoServerStartsOnceTheProgramIsClosing) {
  install_stand_in(own);
  std::string reply;
  ASSERT_EQ(chat("one", reply), std::nullopt);
  long pid = running_pid();
  close_engine(t.app);
  EXPECT_EQ(running_pid(), -1);
  EXPECT_TRUE(test::wait_gone(pid));
  // A chat that was waiting for the slot finds it closed.
  EXPECT_EQ(chat("two", reply), "the local AI could not start");
  EXPECT_EQ(stand_in_starts(own).size(), 1u);
  EXPECT_EQ(running_pid(), -1);
}

// Closing the program while a chat starts a server that never becomes healthy: the start gives up
// at once, the chat answers "the local AI could not start" without trying the second layer count,
// and no server is left. When the closing is called off, chats start servers again.
TEST_F(Chat, ClosingCutsAStartShort) {
  install_stand_in(own, "ready_after_ms=100000000\n");
  // Far longer than the waits below, so a start that ends in time was ended by the closing and not
  // by its own bounds.
  bounds.start = {600s, 600s, 600};  // ten minutes of its own
  auto chatting = std::async(std::launch::async, [this] {
    std::string reply;
    return chat("hi", reply);
  });
  auto until = std::chrono::steady_clock::now() + 20s;
  while (stand_in_starts(own).empty() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  close_engine(t.app);
  const bool gave_up = chatting.wait_for(10s) == std::future_status::ready;
  // Must come before the assertion: a failed assertion returns, and the destructor of a future
  // from std::async waits for its task, here up to the start's own bounds.
  if (!gave_up) test::end_start_by_hand(state<Ai>(t.app.records).gate, own);
  ASSERT_TRUE(gave_up) << "the chat's start did not give up";
  EXPECT_EQ(chatting.get(), "the local AI could not start");
  auto starts = stand_in_starts(own);
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_TRUE(test::wait_gone(starts[0].pid));
  EXPECT_EQ(running_pid(), -1);

  reopen_engine(t.app);
  install_stand_in(own);
  // The chat thread has finished by now, so nothing else is reading `bounds`.
  bounds.start = {20'000ms, 400ms, 5};
  std::string reply;
  EXPECT_EQ(chat("again", reply), std::nullopt);
  EXPECT_EQ(reply, "again");
}

// Whatever holds the slot, closing does not wait for it: the server is bound to the program and
// ends with it.
TEST_F(Chat, ClosingDoesNotWaitForTheSlot) {
  install_stand_in(own);
  std::string reply;
  ASSERT_EQ(chat("one", reply), std::nullopt);
  Ai& ai = state<Ai>(t.app.records);
  std::unique_lock held(ai.lock);
  // Closing runs on its own thread so that, if it did block on the lock held here, the test would
  // report it instead of hanging.
  auto closing = std::async(std::launch::async, [this] { close_engine(t.app); });
  EXPECT_EQ(closing.wait_for(60s), std::future_status::ready) << "closing waited for the slot";
  // Released before the wait, so that even a closing stuck on the slot can finish, and because the
  // next chat needs the lock.
  held.unlock();
  closing.wait();
  EXPECT_EQ(chat("two", reply), std::nullopt) << "the running server is still the slot's";
}

TEST_F(Chat, ConcurrentChatsShareOneStart) {
  // The delay keeps the first start under way while the other chats arrive.
  install_stand_in(own, "ready_after_ms=1000\n");
  std::vector<std::thread> threads;
  // Sized before the threads start: each thread writes only its own element, so no lock is needed.
  std::vector<std::optional<std::string>> errors(4);
  std::vector<std::string> replies(4);
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] { errors[i] = chat("chat " + std::to_string(i), replies[i]); });
  for (auto& th : threads) th.join();
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(errors[i], std::nullopt);
    EXPECT_EQ(replies[i], "chat " + std::to_string(i));
  }
  EXPECT_EQ(stand_in_starts(own).size(), 1u);
}

TEST_F(Chat, NoFolderAndNotReady) {
  std::string reply;
  EXPECT_EQ(chat("hi", reply), "no local AI");  // a model but no engine
  install_stand_in(own);
  t.platform.has_local_data = false;
  EXPECT_EQ(chat("hi", reply), "no folder");
  // A server started before the folder went away keeps answering.
  t.platform.has_local_data = true;
  ASSERT_EQ(chat("hi", reply), std::nullopt);
  t.platform.has_local_data = false;
  EXPECT_EQ(chat("still", reply), std::nullopt);
  EXPECT_EQ(reply, "still");
}

TEST_F(Chat, CommandChecksTheBody) {
  install_stand_in(own);
  struct Case {
    const char* what;
    Body body;
    Answer::Kind kind;
    std::string text;
  };
  Body json;
  json.json = Json::object();
  Body empty;
  empty.is_raw = true;
  Body too_big;
  too_big.is_raw = true;
  too_big.raw.assign(k_max_chat_body + 1, 'x');
  Body largest;
  largest.is_raw = true;
  largest.raw.assign(k_max_chat_body, 'y');
  // A body by the fast road stays in its memory file, which goes to the server whole.
  Bytes filed(k_max_chat_body);
  // The second term makes neighbouring 64 KiB blocks differ, so a block repeated or out of place
  // shows. Byte 0 is 0, while byte 65536 is 1, since 65536 * 13 is a multiple of 256.
  for (std::size_t i = 0; i < filed.size(); ++i) filed[i] = static_cast<std::uint8_t>(i * 13 + i / 65536);
  int err = 0;
  Body in_file = body_from_file(memory_file_of(filed.data(), filed.size(), err), filed.size());
  ASSERT_TRUE(in_file.file) << err;
  // Not const, because the loop moves each body out of its case.
  Case cases[] = {
      {"JSON arguments", std::move(json), Answer::Kind::error, "raw body expected"},
      {"in its memory file", std::move(in_file), Answer::Kind::raw, ""},
      {"empty", std::move(empty), Answer::Kind::error, "bad size"},
      {"one byte over 24 MiB", std::move(too_big), Answer::Kind::error, "bad size"},
      {"24 MiB", std::move(largest), Answer::Kind::raw, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Copied before the call, which moves the body away. The body in a memory file is compared
    // with the bytes the file was made from.
    const Bytes sent = c.body.file ? filed : c.body.raw;
    auto out = test::call(t, "quarn_ai", std::move(c.body));
    EXPECT_TRUE(out.dispatched);
    EXPECT_EQ(out.answer.kind, c.kind);
    if (c.kind == Answer::Kind::error) EXPECT_EQ(out.answer.text, c.text);
    else EXPECT_EQ(out.answer.raw, sent);
  }
}

}  // namespace
}  // namespace quarn
