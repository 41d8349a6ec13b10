// The storey files of the real models, read back by IFC++ (Debian's libifcplusplus), a reader
// independent of ours: no record of any file may fail its tokenizer.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <sstream>

#include "ifcsplit/writer.hpp"
#include "ifc_fixture.hpp"
#include "support/test_platform.hpp"

namespace quarn::test {
namespace {

namespace fs = std::filesystem;

// Runs `args` with `env` added to this process's environment, its output going to `out`; the
// exit status, or -1 when it did not start or end normally.
int run(const std::vector<std::string>& args, const std::vector<std::string>& env, const fs::path& out) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  for (char** e = environ; *e; ++e) envp.push_back(*e);
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(IfcSplitSecondReader, ReadsEveryStoreyFileOfTheRealModels) {
  const std::string reader = QUARN_IFCPP_READ;
  if (reader.empty()) GTEST_SKIP() << "IFC++ (libifcplusplus-dev) is not installed";
  TempDir dir;
  // IFC++ reads only under the en_US.UTF-8 locale: one of our own, so the system's stays as it is.
  const fs::path locales = dir.path / "locales";
  fs::create_directories(locales);
  ASSERT_EQ(run({"localedef", "-i", "en_US", "-f", "UTF-8", (locales / "en_US.utf8").string()}, {},
                dir.path / "localedef.txt"),
            0)
      << "the en_US.UTF-8 locale cannot be built (package locales): " << read_file(dir.path / "localedef.txt");

  std::vector<std::string> args = {reader};
  std::size_t written = 0;
  for (const fs::path& model : real_models()) {
    const fs::path out = dir.path / "out" / model.stem();
    std::string error;
    auto pieces = split_ifc(model, out, error);
    ASSERT_TRUE(pieces) << model << ": " << error;
    written += pieces->size();
    args.push_back(out.string());
  }
  const fs::path report = dir.path / "report.txt";
  ASSERT_EQ(run(args, {"LOCPATH=" + locales.string()}, report), 0) << read_file(report);

  // Lines "file<TAB>read<TAB>instances" and "file<TAB>error<TAB>text".
  std::map<std::string, long> read;
  std::vector<std::string> failed;
  std::istringstream in(read_file(report));
  for (std::string line; std::getline(in, line);) {
    const std::size_t tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos) << line;
    const std::string file = fs::path(line.substr(0, tab)).lexically_relative(dir.path / "out").string();
    const std::string rest = line.substr(tab + 1);
    if (rest.starts_with("read\t")) {
      read[file] = std::stol(rest.substr(5));
    } else if (rest.find("tokenize") != std::string::npos || rest.find("setlocale") != std::string::npos ||
               rest.starts_with("error\texception")) {
      failed.push_back(file + ": " + rest.substr(0, 400));
    }
  }
  EXPECT_TRUE(failed.empty()) << ::testing::PrintToString(failed);
  EXPECT_EQ(read.size(), written);
  for (const auto& [file, instances] : read) EXPECT_GT(instances, 0) << file << " read as empty";
}

}  // namespace
}  // namespace quarn::test
