// The GTK backend of the platform interface. Filled in with the desktop window.
namespace quarn::gtk {}
