// The window "main" on GTK and WebKitGTK, the pop-ups its page may open, and the loop's end.
#pragma once
#include <string>

typedef struct _WebKitWebView WebKitWebView;

namespace quarn::gtk {

// The web view labelled "main", or null once its window is gone.
WebKitWebView* main_view();
// "main" for the main view; pop-ups and anything else bear no such label.
std::string view_label(WebKitWebView* view);

}  // namespace quarn::gtk
