/* The baseline the application is measured against: a bare GTK window with one web view on
 * the same page, nothing else. bare_window URL [always|never|default] [no-smooth-scrolling]
 * sets the web view's hardware-acceleration policy ("default": WebKit's own) and turns off
 * its smooth scrolling; the benchmark's rendering candidates also pass WebKit's environment. */
#include <gtk/gtk.h>
#include <string.h>
#include <webkit2/webkit2.h>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 860); /* the main window's size */
  WebKitWebView* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  if (argc > 2 && strcmp(argv[2], "default") != 0) {
    webkit_settings_set_hardware_acceleration_policy(settings, strcmp(argv[2], "always") == 0
                                                                   ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS
                                                                   : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  if (argc > 3 && strcmp(argv[3], "no-smooth-scrolling") == 0) webkit_settings_set_enable_smooth_scrolling(settings, FALSE);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  webkit_web_view_load_uri(view, argv[1]);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
