// The web views' rendering policy: read from the render nodes the kernel lists, decided once.
#include "platform/rendering.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.hpp"

namespace brisel::platform {
namespace {

// A node counts only if its device file can be opened and its driver is real hardware: vgem and
// vkms offer buffers without a GPU, so they are passed over even when usable.
TEST(Rendering, AcceleratedOnlyWithAUsableNodeOfAHardwareDriver) {
  struct Case {
    const char* name;
    std::vector<RenderNode> nodes;
    RenderingChoice choice;
  };
  // The one result shared by the refusing cases. It names no driver, and both flags are the
  // reverse of those in the accelerated results.
  const RenderingChoice never{RenderingPolicy::Never, std::nullopt, false, true};
  const std::vector<Case> cases = {
      {"no render node (a machine without a GPU)", {}, never},
      {"a GPU", {{"renderD128", "i915", true}}, {RenderingPolicy::Always, "i915", true, false}},
      {"a GPU this user may not open", {{"renderD128", "amdgpu", false}}, never},
      {"virtual buffers only", {{"renderD128", "vgem", true}, {"renderD129", "vkms", true}}, never},
      {"a node that names no driver", {{"renderD128", "", true}}, never},
      {"software beside a GPU",
       {{"renderD128", "vgem", true}, {"renderD129", "nouveau", true}},
       {RenderingPolicy::Always, "nouveau", true, false}},
  };
  // Whole choices are compared, so a wrong driver name or flag fails a case even when the policy
  // is right.
  for (const auto& c : cases) EXPECT_EQ(choose_rendering(c.nodes), c.choice) << c.name;
  EXPECT_EQ(rendering_policy_word(RenderingPolicy::Always), "always");
  EXPECT_EQ(rendering_policy_word(RenderingPolicy::Never), "never");
}

// A copy of the kernel's layout: /sys/class/drm/<node>/device/driver links to the driver,
// /dev/dri/<node> is the device file.
TEST(Rendering, FindsRenderNodesWithTheirDriversAndDeviceFiles) {
  test::TempDir root;
  const auto drm = root.path() / "class/drm";
  const auto dev = root.path() / "dev/dri";
  const auto drivers = root.path() / "bus/pci/drivers";
  std::filesystem::create_directories(dev);
  std::filesystem::create_directories(drivers / "i915");
  auto node = [&](const std::string& name, const char* driver, bool device_file) {
    std::filesystem::create_directories(drm / name / "device");
    // Only the i915 folder exists below `drivers`, so the link to vgem dangles. Its name must come
    // from the link's own target, not from a folder that has to be there.
    if (driver != nullptr) std::filesystem::create_directory_symlink(drivers / driver, drm / name / "device/driver");
    if (device_file) std::ofstream(dev / name) << "";
  };
  // Made out of order on purpose of the check below: the result must come back sorted by name,
  // whatever order the folder is listed in.
  node("renderD129", "i915", true);
  node("renderD128", "vgem", false);
  node("card0", "i915", true);  // a display node, not a render node
  node("renderD130", nullptr, true);

  const std::vector<RenderNode> expected = {
      {"renderD128", "vgem", false}, {"renderD129", "i915", true}, {"renderD130", "", true}};
  EXPECT_EQ(find_render_nodes(drm, dev), expected);
  // renderD128 is out as vgem without a device file, so the choice falls to i915 on renderD129.
  EXPECT_EQ(choose_rendering(find_render_nodes(drm, dev)),
            (RenderingChoice{RenderingPolicy::Always, "i915", true, false}));
  // A missing class folder gives an empty list, not an exception.
  EXPECT_TRUE(find_render_nodes(root.path() / "missing", dev).empty());
}

}  // namespace
}  // namespace brisel::platform
