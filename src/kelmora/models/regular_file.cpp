// SPDX-License-Identifier: Apache-2.0
#include "kelmora/models/regular_file.hpp"

#include "text/count_text.hpp"

#include <cerrno>
#include <new>
#include <system_error>

#if defined(_WIN32)
#include <fstream>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace kelmora::models {

namespace {

using Problem = FileReadError::Problem;

std::string too_large(std::uintmax_t size, std::uintmax_t max_bytes) {
  return "holds " + text::format_count(static_cast<std::int64_t>(size)) + " bytes, more than the " + text::format_count(static_cast<std::int64_t>(max_bytes)) +
         " bytes such a file may hold";
}

#if !defined(_WIN32)
std::string system_message(int error_number) { return std::generic_category().message(error_number); }

std::string not_regular(mode_t mode) {
  if (S_ISDIR(mode)) return "is a folder, not a file";
  if (S_ISFIFO(mode)) return "is a pipe, not a regular file";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "is a device, not a regular file";
  if (S_ISSOCK(mode)) return "is a socket, not a regular file";
  return "is not a regular file";
}

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};
#endif

}  // namespace

FileReadError::FileReadError(Problem problem, const std::filesystem::path& path, std::string reason, std::string detail)
    : std::runtime_error(problem == Problem::OUT_OF_MEMORY
                             ? "Not enough memory to read " + path.string() + "."
                             : path.string() + " " + reason + (detail.empty() ? "" : ": " + detail) + "."),
      problem_(problem),
      reason_(detail.empty() ? reason : reason + ": " + detail),
      detail_(std::move(detail)) {}

std::string read_regular_file(const std::filesystem::path& path, std::uintmax_t max_bytes) {
  try {
#if defined(_WIN32)
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    if (ec) throw FileReadError(Problem::CANNOT_OPEN, path, "cannot be opened", ec.message());
    if (std::filesystem::is_directory(status)) throw FileReadError(Problem::NOT_REGULAR, path, "is a folder, not a file");
    if (!std::filesystem::is_regular_file(status))
      throw FileReadError(Problem::NOT_REGULAR, path, "is not a regular file");
    const std::uintmax_t size = std::filesystem::file_size(path, ec);
    if (!ec && size > max_bytes) throw FileReadError(Problem::TOO_LARGE, path, too_large(size, max_bytes));
    std::ifstream in(path, std::ios::binary);
    if (!in) throw FileReadError(Problem::CANNOT_OPEN, path, "cannot be opened");
    std::string content;
    char buffer[65536];
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
      content.append(buffer, static_cast<std::size_t>(in.gcount()));
      if (content.size() > max_bytes) throw FileReadError(Problem::TOO_LARGE, path, too_large(content.size(), max_bytes));
    }
    if (in.bad()) throw FileReadError(Problem::CANNOT_READ, path, "cannot be read");
    return content;
#else
    // O_NONBLOCK: opening a pipe for reading would otherwise wait for a writer, perhaps for ever.
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) {
      const int error = errno;
      throw FileReadError(Problem::CANNOT_OPEN, path, "cannot be opened", system_message(error));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
      const int error = errno;
      throw FileReadError(Problem::CANNOT_READ, path, "cannot be read", system_message(error));
    }
    if (!S_ISREG(st.st_mode)) throw FileReadError(Problem::NOT_REGULAR, path, not_regular(st.st_mode));
    const auto size = static_cast<std::uintmax_t>(st.st_size);
    if (size > max_bytes) throw FileReadError(Problem::TOO_LARGE, path, too_large(size, max_bytes));
    std::string content;
    content.reserve(static_cast<std::size_t>(size));
    // Read to the end rather than to the size: a file may grow meanwhile, and some report no size.
    char buffer[65536];
    while (true) {
      const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
      if (n == 0) break;
      if (n < 0) {
        const int error = errno;
        if (error == EINTR) continue;
        throw FileReadError(Problem::CANNOT_READ, path, "cannot be read", system_message(error));
      }
      content.append(buffer, static_cast<std::size_t>(n));
      if (content.size() > max_bytes) throw FileReadError(Problem::TOO_LARGE, path, too_large(content.size(), max_bytes));
    }
    return content;
#endif
  } catch (const std::bad_alloc&) {
    throw FileReadError(Problem::OUT_OF_MEMORY, path, "cannot be read", "not enough memory");
  }
}

}  // namespace kelmora::models
