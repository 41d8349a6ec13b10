#include "shell/gtk/backend.hpp"

#include <gio/gio.h>
#include <glib.h>
#include <gtk/gtk.h>

#include "shell/gtk/main_thread.hpp"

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

// A local path from a chooser's answer; anything that is not one counts as no choice.
std::optional<fs::path> chosen_path(GtkFileChooser* chooser) {
  char* name = gtk_file_chooser_get_filename(chooser);
  if (!name) return std::nullopt;
  fs::path path(name);
  g_free(name);
  return path;
}

std::optional<fs::path> run_chooser(GtkFileChooserNative* dialog) {
  std::optional<fs::path> result;
  if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT)
    result = chosen_path(GTK_FILE_CHOOSER(dialog));
  g_object_unref(dialog);
  return result;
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

  std::optional<fs::path> save_dialog(const SaveDialog& d) override {
    return run_on_main<std::optional<fs::path>>([&d] {
      GtkFileChooserNative* dialog =
          gtk_file_chooser_native_new(nullptr, nullptr, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
      GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
      if (!d.folder.empty()) gtk_file_chooser_set_current_folder(chooser, d.folder.c_str());
      if (!d.file_name.empty()) gtk_file_chooser_set_current_name(chooser, d.file_name.c_str());
      if (!d.filter_extension.empty()) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, d.filter_name.c_str());
        gtk_file_filter_add_pattern(filter, ("*." + d.filter_extension).c_str());
        gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
      }
      return run_chooser(dialog);
    });
  }

  std::optional<fs::path> folder_dialog(const std::string& title) override {
    return run_on_main<std::optional<fs::path>>([&title] {
      return run_chooser(gtk_file_chooser_native_new(title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
                                                     nullptr, nullptr));
    });
  }

  bool message_dialog(const std::string& title, const std::string& text, DialogKind kind,
                      const std::optional<DialogButtons>& buttons) override {
    return run_on_main<bool>([&] {
      GtkWidget* dialog = gtk_message_dialog_new(
          nullptr, GTK_DIALOG_MODAL, kind == DialogKind::warning ? GTK_MESSAGE_WARNING : GTK_MESSAGE_INFO,
          buttons ? GTK_BUTTONS_NONE : GTK_BUTTONS_OK, "%s", text.c_str());
      gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
      if (buttons) {
        gtk_dialog_add_button(GTK_DIALOG(dialog), buttons->first.c_str(), GTK_RESPONSE_ACCEPT);
        gtk_dialog_add_button(GTK_DIALOG(dialog), buttons->second.c_str(), GTK_RESPONSE_CANCEL);
      }
      int response = gtk_dialog_run(GTK_DIALOG(dialog));
      gtk_widget_destroy(dialog);
      return buttons ? response == GTK_RESPONSE_ACCEPT : response == GTK_RESPONSE_OK;
    });
  }
};

}  // namespace

std::unique_ptr<Platform> make_platform() { return std::make_unique<GtkPlatform>(); }

}  // namespace quarn::gtk
