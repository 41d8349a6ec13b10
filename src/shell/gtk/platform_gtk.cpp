#include "shell/gtk/backend.hpp"
#include "shell/gtk/test_hooks.hpp"

#include <gio/gio.h>
#include <glib.h>
#include <gtk/gtk.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>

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

// Dialogs are shown without a loop of their own: the main loop goes on serving the window and any
// other dialog, and the asking thread (never the main one) waits for the answer that the dialog's
// response signal gives. So no answer waits for a dialog opened after it.
template <class T>
struct Pending {
  std::promise<T> answer;
  bool answered = false;
  std::function<T(GObject*, int)> read;
};

template <class T>
void on_response(GObject* dialog, int response, gpointer data) {
  auto* p = static_cast<Pending<T>*>(data);
  if (p->answered) return;
  p->answered = true;
  p->answer.set_value(p->read(dialog, response));
}

template <class T>
void drop_pending(gpointer data, GClosure*) {
  auto* p = static_cast<Pending<T>*>(data);
  if (!p->answered) p->answer.set_value(T{});  // gone without an answer: as if cancelled
  delete p;
}

// Builds the dialog on the main thread, shows it and waits for its first response. `read` turns
// the response into the answer; `finish` closes the dialog afterwards.
template <class T>
T ask_on_main(std::function<GObject*()> build, std::function<T(GObject*, int)> read,
              void (*finish)(GObject*, int, gpointer)) {
  auto* pending = new Pending<T>;
  pending->read = std::move(read);
  std::future<T> answer = pending->answer.get_future();
  post_to_main([build = std::move(build), pending, finish] {
    GObject* dialog = build();
    // Closed once answered; the pending record goes with the handler.
    g_signal_connect_data(dialog, "response", G_CALLBACK(on_response<T>), pending, drop_pending<T>, GConnectFlags(0));
    g_signal_connect(dialog, "response", G_CALLBACK(finish), nullptr);
    if (GTK_IS_NATIVE_DIALOG(dialog)) gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    else gtk_window_present(GTK_WINDOW(dialog));
  });
  // Asked from the main thread itself (callers should not): the loop must turn for an answer.
  if (on_main_thread())
    while (answer.wait_for(std::chrono::seconds(0)) != std::future_status::ready) gtk_main_iteration();
  return answer.get();
}

void finish_chooser(GObject* dialog, int, gpointer) {
  gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(dialog));
  // The last reference goes once the signal emission that called us has ended.
  g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, [](gpointer d) -> gboolean { g_object_unref(d); return G_SOURCE_REMOVE; },
                  dialog, nullptr);
}

void finish_window(GObject* dialog, int, gpointer) { gtk_widget_destroy(GTK_WIDGET(dialog)); }

std::optional<fs::path> chooser_answer(GObject* dialog, int response) {
  if (response != GTK_RESPONSE_ACCEPT) return std::nullopt;
  return chosen_path(GTK_FILE_CHOOSER(dialog));
}

// A pattern that matches the extension in any letter case: "pdf" gives "*.[pP][dD][fF]".
std::string any_case_pattern(const std::string& extension) {
  std::string out = "*.";
  for (const char c : extension) {
    const char lower = g_ascii_tolower(c), upper = g_ascii_toupper(c);
    if (lower == upper) {
      if (c == '[' || c == ']' || c == '*' || c == '?' || c == '\\') out += '\\';
      out += c;
    } else {
      out += '[';
      out += lower;
      out += upper;
      out += ']';
    }
  }
  return out;
}

// The save chooser, set up but not yet shown.
GtkFileChooserNative* new_save_chooser(const SaveDialog& d) {
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(nullptr, nullptr, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  // Asks before an existing file is replaced, as the desktop's save dialogs do.
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  if (!d.folder.empty()) gtk_file_chooser_set_current_folder(chooser, d.folder.c_str());
  if (!d.file_name.empty()) gtk_file_chooser_set_current_name(chooser, d.file_name.c_str());
  if (!d.filter_extension.empty()) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, d.filter_name.c_str());
    gtk_file_filter_add_pattern(filter, any_case_pattern(d.filter_extension).c_str());
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
  }
  return dialog;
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
    return ask_on_main<std::optional<fs::path>>(
        [d] { return G_OBJECT(new_save_chooser(d)); }, chooser_answer, finish_chooser);
  }

  std::optional<fs::path> folder_dialog(const std::string& title) override {
    return ask_on_main<std::optional<fs::path>>(
        [title] {
          return G_OBJECT(gtk_file_chooser_native_new(title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
                                                      nullptr, nullptr));
        },
        chooser_answer, finish_chooser);
  }

  // Without an owner and not modal: the window stays usable while the message waits.
  bool message_dialog(const std::string& title, const std::string& text, DialogKind kind,
                      const std::optional<DialogButtons>& buttons) override {
    const bool two = buttons.has_value();
    return ask_on_main<bool>(
        [title, text, kind, buttons] {
          GtkWidget* dialog = gtk_message_dialog_new(
              nullptr, GtkDialogFlags(0), kind == DialogKind::warning ? GTK_MESSAGE_WARNING : GTK_MESSAGE_INFO,
              buttons ? GTK_BUTTONS_NONE : GTK_BUTTONS_OK, "%s", text.c_str());
          gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
          if (buttons) {
            gtk_dialog_add_button(GTK_DIALOG(dialog), buttons->first.c_str(), GTK_RESPONSE_ACCEPT);
            gtk_dialog_add_button(GTK_DIALOG(dialog), buttons->second.c_str(), GTK_RESPONSE_CANCEL);
          }
          return G_OBJECT(dialog);
        },
        [two](GObject*, int response) { return two ? response == GTK_RESPONSE_ACCEPT : response == GTK_RESPONSE_OK; },
        finish_window);
  }
};

}  // namespace

std::unique_ptr<Platform> make_platform() { return std::make_unique<GtkPlatform>(); }

SaveChooserSetup read_save_chooser(const SaveDialog& d, const std::vector<std::string>& names) {
  GtkFileChooserNative* dialog = new_save_chooser(d);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  SaveChooserSetup out;
  out.asks_before_replacing = gtk_file_chooser_get_do_overwrite_confirmation(chooser);
  GtkFileFilter* filter = gtk_file_chooser_get_filter(chooser);
  for (const std::string& name : names) {
    GtkFileFilterInfo info{};
    info.contains = GtkFileFilterFlags(GTK_FILE_FILTER_FILENAME | GTK_FILE_FILTER_DISPLAY_NAME);
    info.filename = name.c_str();
    info.display_name = name.c_str();
    if (!filter || gtk_file_filter_filter(filter, &info)) out.shown.push_back(name);
  }
  gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(dialog));
  g_object_unref(dialog);
  return out;
}

}  // namespace quarn::gtk
