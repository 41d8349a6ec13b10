// Reads exchange files with IFC++ (Debian's libifcplusplus), a reader independent of ours. Prints
// for each file every error the reader reports, "file<TAB>error<TAB>text", then the number of
// instances it read, "file<TAB>read<TAB>count". Arguments are files, or folders whose ".ifc" files
// are read in name order. Exit status 0 once all were read, 2 on bad usage.
// IFC++ switches to the en_US.UTF-8 locale while it reads; without that locale every read fails.
#include <ifcpp/model/BuildingModel.h>
#include <ifcpp/model/StatusCallback.h>
#include <ifcpp/reader/ReaderSTEP.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The library takes paths and gives messages as wide texts; file names here are UTF-8.
std::wstring widen(const std::string& s) {
  std::wstring out;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    const int more = b >= 0xf0 ? 3 : b >= 0xe0 ? 2 : b >= 0xc0 ? 1 : 0;
    std::uint32_t c = more ? b & (0x3fu >> more) : b;
    for (int k = 1; k <= more && i + k < s.size(); ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3fu);
    out.push_back(static_cast<wchar_t>(c));
    i += static_cast<std::size_t>(more) + 1;
  }
  return out;
}

// Message texts on one line, in UTF-8.
std::string narrow(const std::wstring& s) {
  std::string out;
  for (wchar_t w : s) {
    const auto c = static_cast<std::uint32_t>(w);
    if (c == '\n' || c == '\r' || c == '\t') {
      out.push_back(' ');
    } else if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out += {static_cast<char>(0xc0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3f))};
    } else if (c < 0x10000) {
      out += {static_cast<char>(0xe0 | (c >> 12)), static_cast<char>(0x80 | ((c >> 6) & 0x3f)),
              static_cast<char>(0x80 | (c & 0x3f))};
    } else {
      out += {static_cast<char>(0xf0 | (c >> 18)), static_cast<char>(0x80 | ((c >> 12) & 0x3f)),
              static_cast<char>(0x80 | ((c >> 6) & 0x3f)), static_cast<char>(0x80 | (c & 0x3f))};
    }
  }
  return out;
}

struct Errors {
  std::string file;
  static void take(void* self, shared_ptr<StatusCallback::Message> m) {
    if (!m || m->m_message_type != StatusCallback::MESSAGE_TYPE_ERROR) return;
    const std::string text = narrow(m->m_message_text);
    std::printf("%s\terror\t%s\n", static_cast<Errors*>(self)->file.c_str(), text.c_str());
  }
};

void read_one(const fs::path& file) {
  Errors errors{file.string()};
  auto model = make_shared<BuildingModel>();
  auto reader = make_shared<ReaderSTEP>();
  reader->setMessageCallBack(&errors, &Errors::take);
  model->setMessageCallBack(&errors, &Errors::take);
  try {
    reader->loadModelFromFile(widen(file.string()), model);
  } catch (const std::exception& e) {
    std::printf("%s\terror\texception: %s\n", errors.file.c_str(), e.what());
  }
  std::printf("%s\tread\t%zu\n", errors.file.c_str(), model->getMapIfcEntities().size());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: ifcpp_read FILE_OR_FOLDER...\n");
    return 2;
  }
  for (int i = 1; i < argc; ++i) {
    const fs::path arg = argv[i];
    std::vector<fs::path> files;
    if (fs::is_directory(arg)) {
      for (const auto& e : fs::directory_iterator(arg))
        if (e.path().extension() == ".ifc") files.push_back(e.path());
      std::sort(files.begin(), files.end());
    } else {
      files.push_back(arg);
    }
    for (const fs::path& f : files) read_one(f);
  }
  std::fflush(stdout);
  return 0;
}
