#include <gtest/gtest.h>

#include "config/scripts.hpp"

namespace quarn {
namespace {

TEST(PageScripts, BridgeCarriesTheKeyAndTheSplashTheHost) {
  std::string relay = relay_script("0123abcd", {"https://a.example", "https://b.example"}, "no '{}' \"here\"");
  for (const std::string& script : {bridge_script("0123abcd"), relay}) {
    EXPECT_NE(script.find("'0123abcd'"), std::string::npos);
    EXPECT_EQ(script.find("__QUARN_INVOKE_KEY__"), std::string::npos);
  }
  // Values go in as script literals, quotes and all; the bridge's own slots stay for the bridge.
  EXPECT_NE(relay.find(R"(["https://a.example","https://b.example"])"), std::string::npos);
  EXPECT_NE(relay.find(R"("no '{}' \"here\"")"), std::string::npos);
  EXPECT_EQ(relay.find("__QUARN_ORIGINS__"), std::string::npos);
  EXPECT_NE(relay.find("__QUARN_MAX_JSON__"), std::string::npos);
  EXPECT_NE(bridge_script("k").find("__quarnInvoke"), std::string::npos);
  std::string_view splash = splash_script();
  EXPECT_NE(splash.find("'quarn.example'"), std::string_view::npos);
  EXPECT_NE(splash.find("'quarn-splash'"), std::string_view::npos);
  EXPECT_EQ(splash.find('@'), std::string_view::npos);  // every build setting filled in
}

}  // namespace
}  // namespace quarn
