// How the web views draw. Accelerated compositing pays off only where a GPU driver renders
// OpenGL: without one, Mesa renders it on the CPU, and a page that merely scrolls keeps a
// core busy while compositing off costs a few percent. Without a GPU, smooth scrolling is
// off too: each wheel notch then paints the page once instead of once per frame of a glide,
// which costs a third of the CPU; and GTK draws classic scrollbars, always shown, where
// WebKit's overlay scrollbars fade in and out after every scroll and repaint the whole view
// for each frame of the fade (a page that moves once every few seconds cost fifteen times as
// much with them). Measured with bench/run --candidates, where every composited
// configuration, CPU rasterisation and its thread counts included, cost several times
// compositing off. Decided once at start.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brisel::platform {

// The web view's hardware-acceleration policy, named as the web view names it.
enum class RenderingPolicy { Always, Never };

[[nodiscard]] std::string_view rendering_policy_word(RenderingPolicy policy) noexcept;

// A DRM render node ("renderD128") and the kernel driver that serves it.
struct RenderNode {
  std::string name;
  std::string driver;   // empty when the node names none
  bool usable = false;  // its device file is there and this user may open it for reading and writing
  friend bool operator==(const RenderNode&, const RenderNode&) = default;
};

struct RenderingChoice {
  RenderingPolicy policy = RenderingPolicy::Never;
  std::optional<std::string> driver;  // the hardware driver that earned "always"
  bool smooth_scrolling = false;      // the wheel glides (a GPU draws the frames) or steps
  bool classic_scrollbars = true;     // GTK's, always shown, or WebKit's fading overlay ones
  friend bool operator==(const RenderingChoice&, const RenderingChoice&) = default;
};

// Drivers that offer a render node without any rendering hardware behind it.
[[nodiscard]] bool is_software_render_driver(std::string_view driver) noexcept;

// "always" with smooth scrolling and overlay scrollbars for the first usable node with a
// hardware driver, "never" with stepped scrolling and classic scrollbars otherwise.
[[nodiscard]] RenderingChoice choose_rendering(const std::vector<RenderNode>& nodes);

// The render nodes the kernel lists under `drm_class_dir`, with their device files in
// `device_dir`, in name order. Unreadable folders give none.
[[nodiscard]] std::vector<RenderNode> find_render_nodes(const std::filesystem::path& drm_class_dir = "/sys/class/drm",
                                                        const std::filesystem::path& device_dir = "/dev/dri");

[[nodiscard]] inline RenderingChoice detect_rendering() {
  return choose_rendering(find_render_nodes());
}

}  // namespace brisel::platform
