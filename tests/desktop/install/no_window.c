// Preloaded into the installed program to stand in for a version whose main window never
// appears: showing or presenting a window does nothing. The status-bar menu, whose items
// are shown one by one, still works, so the version can be quit in order.
void gtk_widget_show_all(void* widget) {
  (void)widget;
}

void gtk_window_present(void* window) {
  (void)window;
}
