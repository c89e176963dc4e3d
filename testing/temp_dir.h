#pragma once

#include <filesystem>
#include <string>

namespace testsvc {

// A fresh directory readable only by its owner, removed with everything in it on
// destruction.
class TempDir {
 public:
  // `prefix` starts the directory's name under the system temporary directory.
  explicit TempDir(const std::string& prefix);
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::filesystem::path& path() const { return path_; }

  // Writes `content` to the file `name` inside the directory; returns its full path.
  std::filesystem::path write(const std::string& name, const std::string& content) const;

 private:
  std::filesystem::path path_;
};

}  // namespace testsvc
