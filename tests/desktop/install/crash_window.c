// Preloaded into the installed program to stand in for a version that crashes while it sets
// up its main window: showing any window ends the process by SIGABRT (without a core file).
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>

void gtk_widget_show_all(void* widget) {
  (void)widget;
  const struct rlimit none = {0, 0};
  setrlimit(RLIMIT_CORE, &none);
  signal(SIGABRT, SIG_DFL);
  abort();
}
