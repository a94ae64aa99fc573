#pragma once

namespace brisel {

// Builds and runs the application; returns the process exit status.
int run(int argc, char** argv);

}  // namespace brisel
