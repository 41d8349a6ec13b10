#include "shell/gtk/platform_gtk.hpp"

#include <gio/gio.h>
#include <glib.h>

namespace quarn::gtk {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> special_dir(GUserDirectory which) {
  const char* dir = g_get_user_special_dir(which);
  if (!dir || !*dir) return std::nullopt;
  return fs::path(dir);
}

std::string take_message(GError* error) {
  std::string text = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

// An address with a scheme goes to its handler as it is; anything else is a local path.
bool has_scheme(const std::string& s) {
  char* scheme = g_uri_parse_scheme(s.c_str());
  bool yes = scheme != nullptr;
  g_free(scheme);
  return yes;
}

struct GtkPlatform : Platform {
  std::optional<fs::path> known_folder(KnownFolder which) override {
    switch (which) {
      case KnownFolder::documents: return special_dir(G_USER_DIRECTORY_DOCUMENTS);
      case KnownFolder::downloads: return special_dir(G_USER_DIRECTORY_DOWNLOAD);
      case KnownFolder::profile: {
        const char* home = g_get_home_dir();
        if (!home || !*home) return std::nullopt;
        return fs::path(home);
      }
      case KnownFolder::roaming_data:
      case KnownFolder::local_data: {
        const char* data = g_get_user_data_dir();
        if (!data || !*data) return std::nullopt;
        return fs::path(data);
      }
    }
    return std::nullopt;
  }

  std::optional<std::string> open_external(const std::string& url_or_path) override {
    std::string uri = url_or_path;
    if (!has_scheme(url_or_path)) {
      GError* error = nullptr;
      char* file_uri = g_filename_to_uri(fs::absolute(url_or_path).c_str(), nullptr, &error);
      if (!file_uri) return take_message(error);
      uri = file_uri;
      g_free(file_uri);
    }
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return take_message(error);
    return std::nullopt;
  }

  std::optional<std::string> show_item(const fs::path& file) override {
    GError* error = nullptr;
    char* uri = g_filename_to_uri(fs::absolute(file).c_str(), nullptr, &error);
    if (!uri) return take_message(error);
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    bool shown = false;
    if (bus) {
      const char* uris[] = {uri, nullptr};
      GVariant* reply = g_dbus_connection_call_sync(
          bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
          "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      if (reply) {
        shown = true;
        g_variant_unref(reply);
      }
      g_object_unref(bus);
    }
    g_free(uri);
    if (shown) return std::nullopt;
    // No file manager speaks the interface: open the folder that holds the file instead.
    return open_external(fs::absolute(file).parent_path().string());
  }
};

}  // namespace

std::unique_ptr<Platform> make_platform() { return std::make_unique<GtkPlatform>(); }

}  // namespace quarn::gtk
