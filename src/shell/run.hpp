#pragma once

#include <string>
#include <vector>

#include "platform/app.hpp"
#include "platform/gtk/gtk_backend.hpp"

namespace brisel {

// Builds and runs the application; returns the process exit status.
int run(int argc, char** argv);

// Runs the application on the GTK backend with the shell's run-event handling. When it
// asked for a restart, the program starts again by its stable path without the links it
// was given (returns only when that fails).
int run_and_restart(platform::AppBuilder builder, platform::gtk::GtkOptions options, std::vector<std::string> args);

}  // namespace brisel
