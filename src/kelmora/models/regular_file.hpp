// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace kelmora::models {

// Why a file named by the user could not be read. what() is "<path> <reason>.", or for a lack of memory
// "Not enough memory to read <path>.".
class FileReadError : public std::runtime_error {
 public:
  enum class Problem { CANNOT_OPEN, NOT_REGULAR, TOO_LARGE, CANNOT_READ, OUT_OF_MEMORY };

  // `detail`: the system's word on it ("No such file or directory"), when there is one.
  FileReadError(Problem problem, const std::filesystem::path& path, std::string reason, std::string detail = {});
  Problem problem() const { return problem_; }
  // The sentence without its subject and full stop: "is a pipe, not a regular file",
  // "cannot be opened: No such file or directory".
  const std::string& reason() const { return reason_; }
  const std::string& detail() const { return detail_; }

 private:
  Problem problem_;
  std::string reason_;
  std::string detail_;
};

// The whole content of a file the user named (an image, a profile, a project file). Anything that is
// not a regular file (a folder, a device such as /dev/zero, a pipe, a socket) and any file of more than
// `max_bytes` is refused before its content is read, so that neither can block the caller or exhaust
// memory. Opening never waits for a pipe's writer. Throws FileReadError.
std::string read_regular_file(const std::filesystem::path& path, std::uintmax_t max_bytes);

}  // namespace kelmora::models
