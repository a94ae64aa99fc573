// Sound played inside the process through the desktop's sound server (a PulseAudio
// server or PipeWire's pulse service), on the default output.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "notifications/renderer.hpp"

namespace brisel::notifications {

// One connection to the server, made when first needed and made again after it broke;
// one stream per sound. The built-in sounds are decoded once. Waits on the server are
// bounded by the time-out: OutputUnavailable when no connection is ready in time,
// SinkUnavailable when no stream is.
[[nodiscard]] std::shared_ptr<SoundRenderer> make_pulse_renderer(
    std::string app_name, std::chrono::milliseconds timeout = std::chrono::milliseconds(1'000));

}  // namespace brisel::notifications
