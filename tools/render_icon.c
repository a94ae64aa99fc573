/* Renders the application's SVG icon as a square PNG of one size, for the icon theme's
 * fixed-size folders: render_icon IN.svg SIZE OUT.png */
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: render_icon IN.svg SIZE OUT.png\n");
    return 2;
  }
  char* end = NULL;
  const long size = strtol(argv[2], &end, 10);
  if (end == argv[2] || *end != '\0' || size < 1 || size > 4096) {
    fprintf(stderr, "render_icon: bad size %s\n", argv[2]);
    return 2;
  }
  GError* error = NULL;
  GdkPixbuf* image = gdk_pixbuf_new_from_file_at_scale(argv[1], (int)size, (int)size, FALSE, &error);
  if (image == NULL || !gdk_pixbuf_save(image, argv[3], "png", &error, NULL)) {
    fprintf(stderr, "render_icon: %s\n", error != NULL ? error->message : "failed");
    g_clear_error(&error);
    if (image != NULL) g_object_unref(image);
    return 1;
  }
  g_object_unref(image);
  return 0;
}
