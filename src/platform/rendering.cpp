/*
 * Lists the kernel's render nodes with their drivers and access rights, then picks how to draw
 * from that list. Only the listing touches the disk; the choice depends on nothing but the nodes
 * it is given.
 */
#include "platform/rendering.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <system_error>

namespace brisel::platform {

std::string_view rendering_policy_word(RenderingPolicy policy) noexcept {
  return policy == RenderingPolicy::Always ? "always" : "never";
}

bool is_software_render_driver(std::string_view driver) noexcept {
  // vgem shares buffers between software renderers; vkms is a virtual display.
  constexpr std::array<std::string_view, 2> kSoftware = {"vgem", "vkms"};
  // An empty name counts as software, so a node whose driver link could not be read never earns
  // acceleration.
  return driver.empty() || std::ranges::find(kSoftware, driver) != kSoftware.end();
}

RenderingChoice choose_rendering(const std::vector<RenderNode>& nodes) {
  for (const auto& node : nodes)
    if (node.usable && !is_software_render_driver(node.driver))
      return {RenderingPolicy::Always, node.driver, true, false};
  return {RenderingPolicy::Never, std::nullopt, false, true};
}

std::vector<RenderNode> find_render_nodes(const std::filesystem::path& drm_class_dir,
                                          const std::filesystem::path& device_dir) {
  std::vector<RenderNode> nodes;
  std::error_code ec;
  std::filesystem::directory_iterator entries(drm_class_dir, ec);
  if (ec) return nodes;
  for (const auto& entry : entries) {
    RenderNode node;
    node.name = entry.path().filename().string();
    if (!node.name.starts_with("renderD")) continue;
    std::error_code link_ec;
    // The link's last part is the driver's name: a target ending in "drivers/i915" gives "i915".
    const auto driver = std::filesystem::read_symlink(entry.path() / "device" / "driver", link_ec);
    if (!link_ec) node.driver = driver.filename().string();
    const auto device = device_dir / node.name;
    node.usable = ::access(device.c_str(), R_OK | W_OK) == 0;
    nodes.push_back(std::move(node));
  }
  // Directory order is unspecified; sorting makes the first match in choose_rendering repeatable.
  std::ranges::sort(nodes, {}, &RenderNode::name);
  return nodes;
}

}  // namespace brisel::platform
