#include "zarvo_core/base/archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <ctime>
#include <deque>

#include <fmt/format.h>

#include "base/archive_tree.hpp"
#include "zarvo_core/base/fsio.hpp"

namespace zarvo_core::archive {
namespace fs = std::filesystem;
namespace {

// libzip's and libarchive's handles, closed at one place each.
struct ZipDiscard {
  void operator()(zip_t* zip) const { zip_discard(zip); }
};
struct ZipFileClose {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};
struct ArchiveFree {
  void operator()(struct archive* reader) const { archive_read_free(reader); }
};
using Zip = std::unique_ptr<zip_t, ZipDiscard>;

Error too_large(std::string_view name, std::uint64_t cap) {
  return Error(fmt::format("the archive entry {} is too large (at most {} KB)", name, cap / 1024));
}

std::string zip_code_text(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

// Opens through our own descriptor, so the system's error names a missing or unreadable file; `size` gets the
// file's length.
Zip open_zip(const fs::path& path, std::uint64_t* size = nullptr) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw io_error(errno);
  if (size) {
    struct stat info {};
    *size = ::fstat(fd, &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
  }
  int code = 0;
  zip_t* zip = zip_fdopen(fd, ZIP_RDONLY, &code);  // owns the descriptor from here on success
  if (!zip) {
    ::close(fd);
    throw ReadError(zip_code_text(code));
  }
  return Zip(zip);
}

bool plain_component(std::string_view part) {
  return !part.empty() && part != "." && part != ".." && part.find('/') == std::string_view::npos &&
         part.find('\0') == std::string_view::npos;
}

// Applies the caller's placement and the safe-entry rule to one entry: where it goes below `root`, or none to
// skip it.
std::optional<std::vector<std::string>> destination(const Entry& entry, const Unpack& how, const fs::path& root) {
  const auto refuse_or_skip = [&]() -> std::optional<std::vector<std::string>> {
    if (how.unsafe == Unsafe::refuse) {
      throw Error(fmt::format("the entry {} would leave {}", entry.name, root.string()));
    }
    return std::nullopt;
  };
  if (how.place) {
    auto parts = how.place(entry);
    if (!parts) return std::nullopt;
    if (parts->empty() || !std::all_of(parts->begin(), parts->end(), plain_component)) return refuse_or_skip();
    return parts;
  }
  if (names_top(entry.name)) return std::nullopt;
  if (auto parts = relative_parts(entry.name)) return parts;
  return refuse_or_skip();
}

// What one unpack has let through so far, held against the rule that nothing unpacks out of proportion to what
// it takes in the archive. Sizes are the declared ones: an entry is never let to yield more than it declares.
class Budget {
 public:
  Budget(const Unpack& how, std::uint64_t archive_size) : how_(how), archive_size_(archive_size) {}

  // Before a file entry is written, from its header alone.
  void admit(const Entry& entry) {
    if (entry.packed && entry.size > how_.ratio_from && beyond(entry.size, *entry.packed)) {
      throw ReadError(fmt::format("the archive entry {} is out of proportion to its compressed size "
                                  "({} MB from {} KB)",
                                  entry.name, entry.size >> 20, *entry.packed >> 10));
    }
    unpacked_ = entry.size > limit - unpacked_ ? limit : unpacked_ + entry.size;
    if (unpacked_ > how_.total_cap) {
      throw ReadError(fmt::format("the archive unpacks to more than {} MB", how_.total_cap >> 20));
    }
    if (entry.packed) {
      packed_ = *entry.packed > limit - packed_ ? limit : packed_ + *entry.packed;
      // Entries that share their compressed bytes take no more of the archive than it has.
      check_whole(unpacked_, std::min(packed_, archive_size_));
    }
  }

  // As a compressed stream inflates: all it gave so far against all it took of the file.
  void check_whole(std::uint64_t unpacked, std::uint64_t packed) const {
    if (unpacked > how_.ratio_from && beyond(unpacked, packed)) {
      throw ReadError(fmt::format("the archive is out of proportion to its compressed size ({} MB from {} KB)",
                                  unpacked >> 20, packed >> 10));
    }
  }

 private:
  static constexpr std::uint64_t limit = std::numeric_limits<std::uint64_t>::max();

  bool beyond(std::uint64_t unpacked, std::uint64_t packed) const {
    return static_cast<unsigned __int128>(packed) * how_.ratio < unpacked;
  }

  const Unpack& how_;
  std::uint64_t archive_size_;
  std::uint64_t unpacked_ = 0;
  std::uint64_t packed_ = 0;
};

// Feeds one entry's bytes to the tree, holding the reader to the declared size and the caller's cap.
template <class ReadSome>
Source capped(const Entry& entry, const Unpack& how, ReadSome read_some) {
  auto buffer = std::make_shared<std::array<char, 32 * 1024>>();
  auto total = std::make_shared<std::uint64_t>(0);
  return [=, name = std::string(entry.name), declared = entry.size, cap = how.entry_cap]() -> std::string_view {
    const std::size_t got = read_some(buffer->data(), buffer->size());
    *total += got;
    if (*total > declared) throw ReadError(fmt::format("the archive entry {} is larger than it declares", name));
    if (*total > cap) throw too_large(name, cap);
    return {buffer->data(), got};
  };
}

// Makes one entry in the tree; false when the tree refuses it (a folder on the way is a link or a file).
template <class ReadSome>
bool make_entry(Tree& tree, Budget& budget, const Entry& entry, const std::vector<std::string>& parts,
                const Unpack& how, ReadSome read_some) {
  const mode_t mode = how.modes && entry.mode != 0 ? (entry.mode & 0777) : 0;
  switch (entry.kind) {
    case Kind::folder:
      return tree.make_folder(parts, mode ? mode : 0755);
    case Kind::file: {
      if (entry.size > how.entry_cap) throw too_large(entry.name, how.entry_cap);
      budget.admit(entry);
      if (how.keep_same_size && tree.file_size(parts) == entry.size) return true;
      return tree.write_file(parts, capped(entry, how, read_some), mode ? mode : 0644,
                             how.mtimes ? entry.mtime : std::nullopt);
    }
    case Kind::symlink:
      // A link that would point out is simply not made; whatever follows of its name lands inside.
      if (how.links) tree.make_symlink(parts, entry.link);
      return true;
    case Kind::hardlink: {
      if (!how.links) return true;
      const Entry target{entry.link, Kind::file, {}, 0, 0, std::nullopt, std::nullopt};
      Unpack quiet = how;
      quiet.unsafe = Unsafe::skip;
      if (const auto existing = destination(target, quiet, tree.root())) tree.make_hardlink(parts, *existing);
      return true;
    }
    case Kind::other:
      return true;  // devices and pipes have no place in what we unpack
  }
  return true;
}

// Whether an error is the system's alone ("No space left on device (os error 28)"), which names no file.
bool bare_system_error(const Error& error) {
  const auto& chain = error.chain();
  return chain.size() == 1 && chain.front().find(" (os error ") != std::string::npos && chain.front().ends_with(")");
}

template <class ReadSome>
void unpack_entry(Tree& tree, Budget& budget, const Entry& entry, const std::vector<std::string>& parts,
                  const Unpack& how, ReadSome read_some) {
  bool made = false;
  try {
    made = make_entry(tree, budget, entry, parts, how, read_some);
  } catch (const Error& error) {
    // The disk's failures name the entry they hit; the archive's own refusals name it already.
    if (bare_system_error(error)) throw error.with_context(fmt::format("unpacking {}", entry.name));
    throw;
  }
  if (!made && how.unsafe == Unsafe::refuse) {
    throw Error(fmt::format("the entry {} would leave {}", entry.name, tree.root().string()));
  }
}

template <class ReadSome>
void unpack_entry(Tree& tree, Budget& budget, const Entry& entry, const Unpack& how, ReadSome read_some) {
  if (const auto parts = destination(entry, how, tree.root())) {
    unpack_entry(tree, budget, entry, *parts, how, read_some);
  }
}

// One ZIP entry as its central directory declares it; `name` holds the bytes the entry's name points into.
Entry zip_entry(zip_t* zip, zip_uint64_t index, std::string& name) {
  zip_stat_t info;
  zip_stat_init(&info);
  if (zip_stat_index(zip, index, 0, &info) != 0 || !info.name) throw ReadError(zip_strerror(zip));
  name = info.name;
  Entry entry;
  entry.name = name;
  const char last = name.empty() ? '\0' : name.back();
  entry.kind = last == '/' || last == '\\' ? Kind::folder : Kind::file;
  entry.size = (info.valid & ZIP_STAT_SIZE) ? info.size : 0;
  if (info.valid & ZIP_STAT_COMP_SIZE) entry.packed = info.comp_size;
  zip_uint8_t system = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(zip, index, 0, &system, &attributes) == 0 && system == ZIP_OPSYS_UNIX) {
    entry.mode = static_cast<mode_t>((attributes >> 16) & 0777);
  }
  return entry;
}

// ---- the gzip stream under a tar ---------------------------------------------------------------------------------

// Inflates a .tar.gz for the tar reader and checks each gzip member's CRC-32 and length as it ends, as a ZIP's
// entries are checked: the tar reader stops at its end marker, before the trailer, so the rest is read by
// drain(). A file that does not start as gzip is handed on as it is (a plain tar). Failures are kept and reported
// as a C return, since they cross libarchive's C frames.
class GzipSource {
 public:
  explicit GzipSource(int fd) : fd_(fd) {
    if (inflateInit2(&z_, 16 + MAX_WBITS) != Z_OK) throw Error("the gzip reader could not be started");
  }
  ~GzipSource() { inflateEnd(&z_); }
  GzipSource(const GzipSource&) = delete;
  GzipSource& operator=(const GzipSource&) = delete;

  static la_ssize_t read(struct archive* reader, void* self, const void** out) {
    auto* source = static_cast<GzipSource*>(self);
    const la_ssize_t got = source->next();
    if (got < 0) archive_set_error(reader, EIO, "%s", source->failure_->c_str());
    *out = source->out_.data();
    return got;
  }

  // Reads what follows the tar's end marker up to the end of the last member; throws a ReadError when the
  // stream is damaged or cut.
  void drain() {
    la_ssize_t got = 0;
    while ((got = next()) > 0) {
    }
    if (got < 0) throw ReadError(*failure_);
  }

  const std::optional<std::string>& failure() const { return failure_; }
  std::uint64_t packed() const { return packed_; }
  std::uint64_t unpacked() const { return unpacked_; }

 private:
  la_ssize_t fail(std::string text) {
    failure_ = std::move(text);
    return -1;
  }

  // The next piece of the tar, 0 at its end, -1 on a failure.
  la_ssize_t next() {
    if (failure_) return -1;
    while (!ended_) {
      if (z_.avail_in == 0) {
        ssize_t got = 0;
        do {
          got = ::read(fd_, in_.data(), in_.size());
        } while (got < 0 && errno == EINTR);
        if (got < 0) return fail(io_error(errno).text());
        if (got == 0) {
          ended_ = true;
          if (mode_ == Mode::in_member) return fail("the gzip stream ends before its end");
          break;
        }
        packed_ += static_cast<std::uint64_t>(got);
        z_.next_in = in_.data();
        z_.avail_in = static_cast<uInt>(got);
      }
      if (mode_ == Mode::unknown) mode_ = z_.next_in[0] == 0x1f ? Mode::in_member : Mode::plain;
      if (mode_ == Mode::plain) {
        const auto n = std::min<std::size_t>(z_.avail_in, out_.size());
        std::copy_n(z_.next_in, n, out_.begin());
        z_.next_in += n;
        z_.avail_in -= static_cast<uInt>(n);
        unpacked_ += n;
        return static_cast<la_ssize_t>(n);
      }
      if (mode_ == Mode::between) {
        // Another member may follow; anything else after a whole member is padding, as gzip itself takes it.
        if (z_.next_in[0] != 0x1f) {
          ended_ = true;
          break;
        }
        inflateReset(&z_);
        mode_ = Mode::in_member;
      }
      z_.next_out = out_.data();
      z_.avail_out = static_cast<uInt>(out_.size());
      const int status = inflate(&z_, Z_NO_FLUSH);
      const std::size_t produced = out_.size() - z_.avail_out;
      if (status == Z_STREAM_END) {
        mode_ = Mode::between;
      } else if (status != Z_OK && !(status == Z_BUF_ERROR && z_.avail_in == 0)) {
        return fail(fmt::format("the gzip stream is damaged ({})", z_.msg ? z_.msg : "unreadable"));
      }
      if (produced > 0) {
        unpacked_ += produced;
        return static_cast<la_ssize_t>(produced);
      }
    }
    return 0;
  }

  enum class Mode { unknown, plain, in_member, between };
  int fd_;
  z_stream z_{};
  Mode mode_ = Mode::unknown;
  bool ended_ = false;
  std::optional<std::string> failure_;
  std::uint64_t packed_ = 0;
  std::uint64_t unpacked_ = 0;
  std::array<unsigned char, 64 * 1024> in_{};
  std::array<unsigned char, 64 * 1024> out_{};
};

// ---- ZipWriter's sources --------------------------------------------------------------------------------------

// Which added file failed to be read while the archive was written, so the entries before it can be kept.
struct FailedSource {
  zip_int64_t index = -1;
};

// A file source that opens its file only while libzip copies it, so thousands of entries hold no descriptors.
struct LazyFile {
  fs::path path;
  bool follow = false;
  std::shared_ptr<FailedSource> failed;
  zip_int64_t index = -1;
  int fd = -1;
  zip_error_t error{};

  zip_int64_t fail(int code, int system) {
    zip_error_set(&error, code, system);
    if (failed && failed->index < 0) failed->index = index;
    return -1;
  }
};

// Entries past this size would need the large-file (Zip64) form, which we never write.
constexpr std::uint64_t max_plain_entry = 0xFFFFFFFFu;

zip_int64_t lazy_file(void* state, void* data, zip_uint64_t length, zip_source_cmd_t command) {
  auto* file = static_cast<LazyFile*>(state);
  switch (command) {
    case ZIP_SOURCE_OPEN: {
      file->fd = ::open(file->path.c_str(), O_RDONLY | O_CLOEXEC | (file->follow ? 0 : O_NOFOLLOW));
      if (file->fd < 0) return file->fail(ZIP_ER_OPEN, errno);
      return 0;
    }
    case ZIP_SOURCE_READ: {
      ssize_t got = 0;
      do {
        got = ::read(file->fd, data, static_cast<std::size_t>(length));
      } while (got < 0 && errno == EINTR);
      if (got < 0) return file->fail(ZIP_ER_READ, errno);
      return got;
    }
    case ZIP_SOURCE_CLOSE:
      if (file->fd >= 0) ::close(file->fd);
      file->fd = -1;
      return 0;
    case ZIP_SOURCE_STAT: {
      // The size up front keeps libzip from reserving Zip64 fields for an entry of unknown length.
      struct stat info {};
      const int got = file->follow ? ::stat(file->path.c_str(), &info) : ::lstat(file->path.c_str(), &info);
      if (got != 0) return file->fail(ZIP_ER_OPEN, errno);
      if (!S_ISREG(info.st_mode)) return file->fail(ZIP_ER_OPEN, S_ISLNK(info.st_mode) ? ELOOP : EISDIR);
      if (static_cast<std::uint64_t>(info.st_size) > max_plain_entry) return file->fail(ZIP_ER_OPEN, EFBIG);
      auto* out = static_cast<zip_stat_t*>(data);
      zip_stat_init(out);
      out->size = static_cast<zip_uint64_t>(info.st_size);
      out->valid |= ZIP_STAT_SIZE;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&file->error, data, length);
    case ZIP_SOURCE_FREE:
      if (file->fd >= 0) ::close(file->fd);
      zip_error_fini(&file->error);
      delete file;
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                            ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    default:
      zip_error_set(&file->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

// 1980-01-01 00:00:00 as libzip turns it into DOS fields, which are local time.
std::time_t earliest_dos_time() {
  std::tm fields{};
  fields.tm_year = 80;
  fields.tm_mon = 0;
  fields.tm_mday = 1;
  fields.tm_isdst = -1;
  return std::mktime(&fields);
}

}  // namespace

// ---- ZipReader -------------------------------------------------------------------------------------------------

struct ZipReader::Impl {
  Zip zip;
};

ZipReader::ZipReader(const fs::path& path) : impl_(std::make_unique<Impl>(Impl{open_zip(path)})) {}

ZipReader::~ZipReader() = default;
ZipReader::ZipReader(ZipReader&&) noexcept = default;
ZipReader& ZipReader::operator=(ZipReader&&) noexcept = default;

std::optional<std::string> ZipReader::read(std::string_view name, std::uint64_t cap) const {
  zip_t* zip = impl_->zip.get();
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
  if (!file) throw EntryOpenError(zip_strerror(zip));
  // The declared size can lie; reading stops one byte past the cap either way.
  std::string out;
  char buffer[16384];
  while (out.size() <= cap) {
    const auto want = static_cast<zip_uint64_t>(std::min<std::uint64_t>(sizeof buffer, cap + 1 - out.size()));
    const zip_int64_t got = zip_fread(file.get(), buffer, want);
    if (got < 0) throw ReadError(zip_file_strerror(file.get()));
    if (got == 0) break;
    out.append(buffer, static_cast<std::size_t>(got));
  }
  if (out.size() > cap) throw too_large(name, cap);
  return out;
}

// ---- ZipWriter -------------------------------------------------------------------------------------------------

struct ZipWriter::Impl {
  Zip zip;
  int level = 6;
  std::time_t time = earliest_dos_time();
  std::deque<std::string> held;  // buffers libzip reads only when the archive is written
  std::shared_ptr<FailedSource> failed = std::make_shared<FailedSource>();

  [[noreturn]] void fail(std::string_view name) const {
    throw Error({fmt::format("adding {}", name), zip_strerror(zip.get())});
  }

  void describe(zip_int64_t index, std::string_view name, bool folder) const {
    const auto at = static_cast<zip_uint64_t>(index);
    const zip_uint32_t mode = folder ? (S_IFDIR | 0755) : (S_IFREG | 0644);
    if (zip_set_file_compression(zip.get(), at, folder ? ZIP_CM_STORE : ZIP_CM_DEFLATE,
                                 folder ? 0 : static_cast<zip_uint32_t>(level)) != 0 ||
        zip_file_set_mtime(zip.get(), at, time, 0) != 0 ||
        zip_file_set_external_attributes(zip.get(), at, 0, ZIP_OPSYS_UNIX, mode << 16) != 0) {
      fail(name);
    }
  }

  zip_int64_t add_source(std::string_view name, zip_source_t* source) {
    const std::string entry(name);
    const zip_int64_t index = zip_file_add(zip.get(), entry.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      zip_source_free(source);
      fail(name);
    }
    describe(index, name, false);
    return index;
  }
};

ZipWriter::ZipWriter(const fs::path& path, int level) : impl_(std::make_unique<Impl>()) {
  if (level < 1 || level > 9) throw Error(fmt::format("the Deflate level {} is not between 1 and 9", level));
  impl_->level = level;
  int code = 0;
  impl_->zip.reset(zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code));
  if (!impl_->zip) throw Error({fmt::format("creating {}", path.string()), zip_code_text(code)});
}

ZipWriter::~ZipWriter() = default;
ZipWriter::ZipWriter(ZipWriter&&) noexcept = default;
ZipWriter& ZipWriter::operator=(ZipWriter&&) noexcept = default;

void ZipWriter::add(std::string_view name, std::string bytes) {
  const auto& held = impl_->held.emplace_back(std::move(bytes));
  zip_source_t* source = zip_source_buffer(impl_->zip.get(), held.data(), held.size(), 0);
  if (!source) impl_->fail(name);
  impl_->add_source(name, source);
}

void ZipWriter::add_file(std::string_view name, const fs::path& path, Links links) {
  auto* state = new LazyFile{path, links == Links::follow, impl_->failed};
  zip_error_init(&state->error);
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_function_create(lazy_file, state, &error);
  zip_error_fini(&error);
  if (!source) {
    zip_error_fini(&state->error);
    delete state;
    impl_->fail(name);
  }
  state->index = impl_->add_source(name, source);
}

void ZipWriter::add_folder(std::string_view name) {
  std::string entry(name);
  while (!entry.empty() && entry.back() == '/') entry.pop_back();
  const zip_int64_t index = zip_dir_add(impl_->zip.get(), entry.c_str(), ZIP_FL_ENC_UTF_8);
  if (index < 0) impl_->fail(name);
  impl_->describe(index, name, true);
}

void ZipWriter::finish() {
  if (zip_close(impl_->zip.get()) != 0) throw Error(zip_strerror(impl_->zip.get()));
  impl_->zip.release();  // closed: the handle is gone
  impl_->held.clear();
}

void ZipWriter::finish_keeping_earlier() {
  zip_t* zip = impl_->zip.get();
  if (zip_close(zip) == 0) {
    impl_->zip.release();
    impl_->held.clear();
    return;
  }
  const Error failure(zip_strerror(zip));
  const zip_int64_t from = impl_->failed->index;
  if (from < 0) throw failure;
  // libzip keeps the handle after a failed close, so the archive can be written again without the bad entry.
  const zip_int64_t count = zip_get_num_entries(zip, 0);
  for (zip_int64_t i = from; i < count; ++i) zip_delete(zip, static_cast<zip_uint64_t>(i));
  if (zip_close(zip) == 0) {
    impl_->zip.release();
    impl_->held.clear();
  }
  throw failure;
}

std::vector<std::string> ZipReader::names() const {
  zip_t* zip = impl_->zip.get();
  const zip_int64_t count = zip_get_num_entries(zip, 0);
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(std::max<zip_int64_t>(count, 0)));
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* name = zip_get_name(zip, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (!name) throw ReadError(zip_strerror(zip));
    out.emplace_back(name);
  }
  return out;
}

// ---- unpacking -------------------------------------------------------------------------------------------------

std::optional<std::vector<std::string>> relative_parts(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.find('\0') != std::string_view::npos) return std::nullopt;
  std::vector<std::string> parts;
  std::size_t from = 0;
  while (from <= name.size()) {
    const auto slash = std::min(name.find('/', from), name.size());
    const auto part = name.substr(from, slash - from);
    from = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::nullopt;
    parts.emplace_back(part);
  }
  if (parts.empty()) return std::nullopt;
  return parts;
}

bool names_top(std::string_view name) {
  if (name.empty() || name.front() == '/') return false;
  for (std::size_t from = 0; from <= name.size();) {
    const auto slash = std::min(name.find('/', from), name.size());
    const auto part = name.substr(from, slash - from);
    if (!part.empty() && part != ".") return false;
    from = slash + 1;
  }
  return true;
}

void unzip(const fs::path& archive, const fs::path& folder, const Unpack& how) {
  std::uint64_t archive_size = 0;
  const Zip zip = open_zip(archive, &archive_size);
  const zip_int64_t count = zip_get_num_entries(zip.get(), 0);
  // The central directory declares every entry up front, so the whole archive is held to the rule, and placed,
  // before the first byte is written: a bomb is refused with nothing of it on disk.
  std::vector<std::pair<zip_uint64_t, std::vector<std::string>>> placed;
  {
    Budget declared(how, archive_size);
    std::string name;
    for (zip_int64_t i = 0; i < count; ++i) {
      const auto index = static_cast<zip_uint64_t>(i);
      const Entry entry = zip_entry(zip.get(), index, name);
      if (how.open_all) {
        // Opening is where libzip finds an entry it cannot read (encrypted, an unknown method), so every
        // entry is tried before its name decides whether it is written at all.
        const std::unique_ptr<zip_file_t, ZipFileClose> probe(zip_fopen_index(zip.get(), index, 0));
        if (!probe) throw EntryOpenError(zip_strerror(zip.get()));
      }
      auto parts = destination(entry, how, folder);
      if (!parts) continue;
      if (entry.kind == Kind::file) {
        if (entry.size > how.entry_cap) throw too_large(entry.name, how.entry_cap);
        declared.admit(entry);
      }
      placed.emplace_back(index, std::move(*parts));
    }
  }
  Tree tree(folder);
  Budget budget(how, archive_size);
  std::string name;
  for (const auto& [index, parts] : placed) {
    const Entry entry = zip_entry(zip.get(), index, name);
    std::unique_ptr<zip_file_t, ZipFileClose> file;
    const auto open = [&] {
      file.reset(zip_fopen_index(zip.get(), index, 0));
      if (!file) throw EntryOpenError(zip_strerror(zip.get()));
    };
    unpack_entry(tree, budget, entry, parts, how, [&](char* into, std::size_t room) -> std::size_t {
      if (!file) open();
      const zip_int64_t got = zip_fread(file.get(), into, room);
      if (got < 0) throw ReadError(zip_file_strerror(file.get()));
      return static_cast<std::size_t>(got);
    });
  }
  tree.keep();
}

void untar_gz(const fs::path& archive, const fs::path& folder, const Unpack& how) {
  const fsio::Fd fd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) throw io_error(errno);
  auto gzip = std::make_unique<GzipSource>(fd.get());
  std::unique_ptr<struct archive, ArchiveFree> reader(archive_read_new());
  archive_read_support_format_tar(reader.get());
  const auto failed = [&] {
    if (gzip->failure()) return ReadError(*gzip->failure());
    const char* text = archive_error_string(reader.get());
    return ReadError(text ? text : "unreadable archive");
  };
  if (archive_read_open(reader.get(), gzip.get(), nullptr, GzipSource::read, nullptr) != ARCHIVE_OK) throw failed();
  Tree tree(folder);
  // A tar keeps no compressed size per entry: the stream as a whole is held to the rule as it inflates.
  Budget budget(how, std::numeric_limits<std::uint64_t>::max());
  struct archive_entry* header = nullptr;
  while (true) {
    const int status = archive_read_next_header(reader.get(), &header);
    if (status == ARCHIVE_EOF) break;
    // RETRY is how the tar reader reports a damaged header; a damaged archive is no archive to trust.
    if (status != ARCHIVE_OK && status != ARCHIVE_WARN) throw failed();
    const char* name = archive_entry_pathname(header);
    Entry entry;
    entry.name = name ? name : "";
    if (const char* target = archive_entry_hardlink(header)) {
      entry.kind = Kind::hardlink;
      entry.link = target;
    } else {
      switch (archive_entry_filetype(header)) {
        case AE_IFREG:
          entry.kind = Kind::file;
          break;
        case AE_IFDIR:
          entry.kind = Kind::folder;
          break;
        case AE_IFLNK: {
          const char* target = archive_entry_symlink(header);
          entry.kind = Kind::symlink;
          entry.link = target ? target : "";
          break;
        }
        default:
          entry.kind = Kind::other;
      }
    }
    entry.size = archive_entry_size_is_set(header) ? static_cast<std::uint64_t>(archive_entry_size(header)) : 0;
    entry.mode = archive_entry_perm(header);
    if (archive_entry_mtime_is_set(header)) entry.mtime = archive_entry_mtime(header);
    unpack_entry(tree, budget, entry, how, [&](char* into, std::size_t room) -> std::size_t {
      const la_ssize_t got = archive_read_data(reader.get(), into, room);
      if (got < 0) throw failed();
      budget.check_whole(gzip->unpacked(), gzip->packed());
      return static_cast<std::size_t>(got);
    });
  }
  // Nothing is kept before the stream's own checks at its end have held.
  gzip->drain();
  tree.keep();
}

}  // namespace zarvo_core::archive
