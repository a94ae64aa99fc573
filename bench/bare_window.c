/* The baseline the application is measured against: a bare GTK window with one web view on
 * the same page, nothing else. bare_window URL [always|never|default] [OPTION]... sets the web
 * view's hardware-acceleration policy ("default": WebKit's own); the options, for the
 * benchmark's rendering candidates, are "no-smooth-scrolling" and "system-scrollbars" (GTK
 * draws the scrollbars instead of WebKit). The candidates also pass WebKit's environment. */
#include <gtk/gtk.h>
#include <string.h>
#include <webkit2/webkit2.h>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 860); /* the main window's size */
  /* Deprecated in 2.50, and measured here to see whether it still changes anything. */
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  for (int i = 3; i < argc; ++i)
    if (strcmp(argv[i], "system-scrollbars") == 0)
      webkit_web_context_set_use_system_appearance_for_scrollbars(webkit_web_context_get_default(), TRUE);
  G_GNUC_END_IGNORE_DEPRECATIONS
  WebKitWebView* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  if (argc > 2 && strcmp(argv[2], "default") != 0) {
    webkit_settings_set_hardware_acceleration_policy(settings, strcmp(argv[2], "always") == 0
                                                                   ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS
                                                                   : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  for (int i = 3; i < argc; ++i)
    if (strcmp(argv[i], "no-smooth-scrolling") == 0) webkit_settings_set_enable_smooth_scrolling(settings, FALSE);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  webkit_web_view_load_uri(view, argv[1]);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
