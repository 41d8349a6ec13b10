/*
 * Sends commands through the dispatcher of a TestApp and compares the answers word for word. The
 * outcome of call_json and call_raw keeps two things apart: whether the name was found, and what
 * the command then answered. A failing argument therefore still counts as dispatched, while an
 * unknown name does not. The outcome also tells which thread answered, which separates synchronous
 * commands from asynchronous ones. The size check that runs ahead of the commands is held to the
 * same texts as the commands themselves.
 */
#include <gtest/gtest.h>

#include <thread>

#include "main/dispatch.hpp"
#include "support/test_app.hpp"

namespace quarn {
namespace {

using test::call_json;
using test::call_raw;
using test::TestApp;

struct ArgCase {
  const char* command;
  const char* body;  // JSON text, or nullptr for a raw body
  // Compared whole, so a change in wording, quoting or number format fails the row.
  const char* error;
};

// The first argument that fails ends the command with its exact error text.
TEST(ArgumentErrors, ExactTexts) {
  // The rows also fix the order of checks. For quarn_read an array body lacks all three keys and
  // the error names path, the first one. For quarn_pdf_read a null n is let through and the
  // missing at is reported, whereas quarn_read refuses null for path. Keys are case sensitive, so
  // Path does not supply path. Numbers are shown as parsed, not as written: 1e3 appears as 1000.0,
  // and 1.0 stays a floating point value that u64 does not accept.
  const ArgCase cases[] = {
      {"quarn_read", R"({"path":"a","at":0})",
       "invalid args `len` for command `quarn_read`: command quarn_read missing required key len"},
      {"quarn_read", R"({"at":0,"len":1})",
       "invalid args `path` for command `quarn_read`: command quarn_read missing required key path"},
      {"quarn_read", R"({"path":"a","at":"12","len":1})",
       "invalid args `at` for command `quarn_read`: invalid type: string \"12\", expected u64"},
      {"quarn_read", R"({"path":null,"at":0,"len":1})",
       "invalid args `path` for command `quarn_read`: invalid type: null, expected a string"},
      {"quarn_read", R"({"path":"a","at":-1,"len":1})",
       "invalid args `at` for command `quarn_read`: invalid value: integer `-1`, expected u64"},
      {"quarn_read", R"({"path":"a","at":1.5,"len":1})",
       "invalid args `at` for command `quarn_read`: invalid type: floating point `1.5`, expected u64"},
      {"quarn_read", R"({"path":"a","at":1.0,"len":1})",
       "invalid args `at` for command `quarn_read`: invalid type: floating point `1.0`, expected u64"},
      {"quarn_read", R"({"path":true,"at":0,"len":1})",
       "invalid args `path` for command `quarn_read`: invalid type: boolean `true`, expected a string"},
      {"quarn_read", R"({"path":"a","at":{},"len":1})",
       "invalid args `at` for command `quarn_read`: invalid type: map, expected u64"},
      {"quarn_read", R"({"path":"a","at":[1],"len":1})",
       "invalid args `at` for command `quarn_read`: invalid type: sequence, expected u64"},
      {"quarn_read", R"({"path":5,"at":0,"len":1})",
       "invalid args `path` for command `quarn_read`: invalid type: integer `5`, expected a string"},
      {"quarn_read", R"([1,2])",
       "invalid args `path` for command `quarn_read`: command quarn_read missing required key path"},
      {"quarn_read", R"({"Path":"a","at":0,"len":1})",
       "invalid args `path` for command `quarn_read`: command quarn_read missing required key path"},
      {"quarn_read", nullptr,
       "invalid args `path` for command `quarn_read`: command quarn_read expected a value for key path but the "
       "IPC call used a bytes payload"},
      {"quarn_list", R"({})", "invalid args `dir` for command `quarn_list`: command quarn_list missing required key dir"},
      {"quarn_pdf_opened", R"({"n":"0"})",
       "invalid args `n` for command `quarn_pdf_opened`: invalid type: string \"0\", expected u64"},
      {"quarn_pdf_opened", R"({"n":-3})",
       "invalid args `n` for command `quarn_pdf_opened`: invalid value: integer `-3`, expected u64"},
      {"quarn_pdf_opened", nullptr,
       "invalid args `n` for command `quarn_pdf_opened`: command quarn_pdf_opened expected a value for key n but "
       "the IPC call used a bytes payload"},
      {"quarn_pdf_read", R"({"n":null,"len":1})",
       "invalid args `at` for command `quarn_pdf_read`: command quarn_pdf_read missing required key at"},
      {"quarn_pdf_save_as", R"({"n":1,"name":7})",
       "invalid args `name` for command `quarn_pdf_save_as`: invalid type: integer `7`, expected a string"},
      {"quarn_ifc_split", R"({})",
       "invalid args `path` for command `quarn_ifc_split`: command quarn_ifc_split missing required key path"},
      {"quarn_ai_get", R"({"action":false})",
       "invalid args `action` for command `quarn_ai_get`: invalid type: boolean `false`, expected a string"},
      {"quarn_update", R"({})",
       "invalid args `action` for command `quarn_update`: command quarn_update missing required key action"},
      {"quarn_pdf_reopen", R"({"rec":1e3})",
       "invalid args `rec` for command `quarn_pdf_reopen`: invalid type: floating point `1000.0`, expected a string"},
  };
  TestApp t;
  for (const auto& c : cases) {
    // The three raw bytes hold no keys, so the first argument fails whatever they contain.
    auto out = c.body ? call_json(t, c.command, c.body) : call_raw(t, c.command, {1, 2, 3});
    ASSERT_TRUE(out.dispatched) << c.command;
    EXPECT_EQ(out.answer.kind, Answer::Kind::error) << c.command << " " << (c.body ? c.body : "raw");
    EXPECT_EQ(out.answer.text, c.error) << c.command << " " << (c.body ? c.body : "raw");
  }
}

// These commands take their input as bytes. A JSON body gets one shared text without the command's
// name, unlike the argument errors above.
TEST(Dispatch, RawBodyCommandsRefuseJson) {
  TestApp t;
  for (const char* cmd : {"quarn_write", "quarn_pdf_write", "quarn_ai"}) {
    auto out = call_json(t, cmd, R"({"x":1})");
    ASSERT_TRUE(out.dispatched);
    EXPECT_EQ(out.answer.kind, Answer::Kind::error);
    EXPECT_EQ(out.answer.text, "raw body expected") << cmd;
  }
}

// A longer name, another case, a trailing space, an empty name and a bare prefix must all miss, so
// lookup neither trims nor matches by prefix.
TEST(Dispatch, NamesMatchExactly) {
  TestApp t;
  for (const char* name : {"quarn_listx", "QUARN_LIST", "quarn_list ", "", "quarn"}) {
    auto out = call_json(t, name, R"({"dir":""})");
    EXPECT_FALSE(out.dispatched) << "'" << name << "'";
  }
  EXPECT_EQ(not_found_text("quarn_x"), "Command quarn_x not found");
  // An empty object is enough here: only finding the name counts, and a command that then fails on
  // its arguments is still dispatched.
  for (auto name : k_commands) EXPECT_TRUE(call_json(t, std::string(name), "{}").dispatched) << name;
}

// An asynchronous command returns from the dispatcher before its task answers, and the answer
// comes from a worker, not from the thread that dispatched.
TEST(Dispatch, AsyncCommandAnswersOnceFromWorker) {
  TestApp t;
  // Leaving out path makes the command fail without needing a file, and shows that even an
  // argument error is answered by the worker.
  auto out = call_json(t, "quarn_ifc_split", "{}");
  ASSERT_TRUE(out.dispatched);
  EXPECT_FALSE(out.answered_on_main);
  EXPECT_EQ(out.answer.text,
            "invalid args `path` for command `quarn_ifc_split`: command quarn_ifc_split missing required key path");
  // The synchronous counterpart: quarn_list lacks its argument too, but answers on the dispatching
  // thread.
  auto sync = call_json(t, "quarn_list", "{}");
  EXPECT_TRUE(sync.answered_on_main);
}

// The bridge refuses a body larger than its command takes before reading it, with the answer the
// command itself gives such a body; at the bound nothing is refused early.
TEST(OversizedBody, SameAnswerAsTheCommand) {
  struct Case {
    const char* command;
    std::size_t most;  // 0: the command names no bound of its own
  };
  const Case cases[] = {{"quarn_write", 32u << 20}, {"quarn_pdf_write", 32u << 20}, {"quarn_ai", 24u << 20},
                        {"quarn_read", 0}, {"quarn_folder", 0}};
  TestApp t;
  for (const auto& c : cases) {
    for (bool raw : {true, false}) {
      SCOPED_TRACE(std::string(c.command) + (raw ? " raw" : " json"));
      if (!c.most) {
        // With no bound of its own, a command gets no early refusal even at k_max_body.
        EXPECT_EQ(oversized_body(c.command, raw, k_max_body), std::nullopt);
        continue;
      }
      // The bound is inclusive. For quarn_write, 32u << 20 is 33554432 bytes, which passes, and
      // 33554433 is the first size refused.
      EXPECT_EQ(oversized_body(c.command, raw, c.most), std::nullopt);
      auto early = oversized_body(c.command, raw, c.most + 1);
      ASSERT_TRUE(early);
      // A JSON text of that size: one string.
      std::string json = "\"" + std::string(c.most - 1, 'x') + "\"";
      // Both bodies are one byte over the bound: the JSON text has most - 1 letters and two
      // quotes, which makes most + 1. The raw flag given to oversized_body must match the kind of
      // call made here, since the answer may depend on it.
      auto out = raw ? call_raw(t, c.command, Bytes(c.most + 1)) : call_json(t, c.command, json);
      EXPECT_EQ(out.answer.kind, Answer::Kind::error);
      EXPECT_EQ(out.answer.text, *early);
    }
  }
}

}  // namespace
}  // namespace quarn
