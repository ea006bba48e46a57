#include "support/package.h"

#include <chrono>

namespace tests::support {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

PackagedBuild::PackagedBuild(const BuildTree& tree) : prefix_(scratch_.Path() / "usr") {
  install_ = RunCommand(tree.cmake, {"--install", tree.dir, "--prefix", prefix_.string()});
  // The build is done before the tests run: a generator without a "preinstall" step keeps
  // cpack from building the tree again while other tests run its programs.
  fs::path out = scratch_.Path() / "deb";
  pack_ = RunCommand(tree.cpack,
                     {"--config", tree.dir + "/CPackConfig.cmake", "-G", "DEB", "-B", out.string(),
                      "-D", "CPACK_CMAKE_GENERATOR=Ninja"},
                     {}, 180s);
  std::error_code missing;
  // The same run makes the framework's dev package beside the service's.
  for (const auto& entry : fs::directory_iterator(out, missing)) {
    if (entry.path().extension() != ".deb") continue;
    const std::string name = entry.path().filename().string();
    if (name.starts_with("talvero-api_")) deb_ = entry.path();
    if (name.starts_with("talvero-api-dev_")) devDeb_ = entry.path();
  }
}

}  // namespace tests::support
