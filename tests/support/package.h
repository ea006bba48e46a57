// The install and the Debian package of a build tree, as the package tests look at them:
// `cmake --install` into a scratch prefix and `cpack -G DEB` into a scratch directory, both
// made once when the object is made. Made and used by one thread at a time.
#pragma once

#include <filesystem>
#include <string>

#include "support/command.h"

namespace tests::support {

// Where the build tree is, and the cmake and cpack that built it.
struct BuildTree {
  std::string dir;
  std::string cmake;
  std::string cpack;
};

class PackagedBuild {
 public:
  // Installs and packs `tree`; the outcomes say how each went.
  explicit PackagedBuild(const BuildTree& tree);

  const Outcome& Install() const { return install_; }
  const Outcome& Pack() const { return pack_; }
  // The install's prefix, <scratch>/usr.
  const std::filesystem::path& Prefix() const { return prefix_; }
  // The service's .deb that cpack made; empty when it made none.
  const std::filesystem::path& Deb() const { return deb_; }
  // The framework's dev .deb that the same run made beside it; empty when it made none.
  const std::filesystem::path& DevDeb() const { return devDeb_; }

 private:
  ScratchDir scratch_;
  std::filesystem::path prefix_;
  std::filesystem::path deb_;
  std::filesystem::path devDeb_;
  Outcome install_;
  Outcome pack_;
};

}  // namespace tests::support
