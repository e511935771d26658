#include "zarvo_core/base/archive.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>
#include <zip.h>

#include "zarvo_core/base/error.hpp"

namespace zarvo_core::archive {
namespace {

struct ZipFileClose {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};

Error too_large(std::string_view name, std::uint64_t cap) {
  return Error(fmt::format("the archive entry {} is too large (at most {} KB)", name, cap / 1024));
}

}  // namespace

struct ZipReader::Impl {
  zip_t* zip = nullptr;
  ~Impl() {
    if (zip) zip_discard(zip);
  }
};

ZipReader::ZipReader(const std::filesystem::path& path) : impl_(std::make_unique<Impl>()) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw io_error(errno);
  int code = 0;
  impl_->zip = zip_fdopen(fd, ZIP_RDONLY, &code);
  if (!impl_->zip) {
    ::close(fd);
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    Error failure(zip_error_strerror(&error));
    zip_error_fini(&error);
    throw failure;
  }
}

ZipReader::~ZipReader() = default;
ZipReader::ZipReader(ZipReader&&) noexcept = default;
ZipReader& ZipReader::operator=(ZipReader&&) noexcept = default;

std::optional<std::string> ZipReader::read(std::string_view name, std::uint64_t cap) const {
  zip_t* zip = impl_->zip;
  const std::string wanted(name);
  const zip_int64_t index = zip_name_locate(zip, wanted.c_str(), 0);
  if (index < 0) return std::nullopt;
  zip_stat_t info;
  zip_stat_init(&info);
  if (zip_stat_index(zip, static_cast<zip_uint64_t>(index), 0, &info) == 0 && (info.valid & ZIP_STAT_SIZE) &&
      info.size > cap) {
    throw too_large(name, cap);
  }
  std::unique_ptr<zip_file_t, ZipFileClose> file(zip_fopen_index(zip, static_cast<zip_uint64_t>(index), 0));
  if (!file) throw Error(zip_strerror(zip));
  // The declared size can lie; reading stops one byte past the cap either way.
  std::string out;
  char buffer[16384];
  while (out.size() <= cap) {
    const auto want = static_cast<zip_uint64_t>(std::min<std::uint64_t>(sizeof buffer, cap + 1 - out.size()));
    const zip_int64_t got = zip_fread(file.get(), buffer, want);
    if (got < 0) throw Error(zip_file_strerror(file.get()));
    if (got == 0) break;
    out.append(buffer, static_cast<std::size_t>(got));
  }
  if (out.size() > cap) throw too_large(name, cap);
  return out;
}

}  // namespace zarvo_core::archive
