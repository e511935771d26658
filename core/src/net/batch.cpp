// download_all: a batch of files run as a plan, its transfers on one curl multi loop in the caller's thread, and
// the file identity that tells when two of its names reach one file.

#include <algorithm>
#include <iterator>
#include <map>
#include <unordered_map>

#include <sys/stat.h>

#include <fmt/format.h>

#include "net/curl_easy.hpp"
#include "net/download_parts.hpp"
#include "zarvo_core/net/download.hpp"
#include "zarvo_core/base/text.hpp"

namespace zarvo_core::download {
namespace fs = std::filesystem;
namespace {

using namespace detail;

// The file a destination names, as the system finds it when it is opened: the folder it lies in, reached through
// whatever links and mounts are on the way (its own link included), and its name there. None while that folder
// does not exist.
struct FileKey {
  FileId folder;
  std::string name;
  auto operator<=>(const FileKey&) const = default;
};

std::optional<FileKey> file_key(const fs::path& dest) {
  std::error_code ec;
  fs::path file = fs::weakly_canonical(dest, ec);
  if (ec) file = dest;
  const fs::path folder = file.has_parent_path() ? file.parent_path() : fs::path(".");
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return std::nullopt;
  return FileKey{FileId{info.st_dev, info.st_ino}, file.filename().native()};
}

// Which tasks of one batch could reach one file under two names: only names that end alike can (a linked or
// mounted folder keeps the name), so only those are ever resolved.
std::vector<bool> names_shared(const std::vector<DownloadTask>& tasks) {
  std::unordered_map<std::string, std::size_t> count;
  for (const auto& task : tasks) ++count[task.dest.filename().native()];
  std::vector<bool> shared(tasks.size());
  for (std::size_t i = 0; i < tasks.size(); ++i) shared[i] = count[tasks[i].dest.filename().native()] > 1;
  return shared;
}

// The files the tasks that share a name reach, as their folders stand at the start: each with its tasks in list
// order, the files in the order of their first task.
std::vector<std::pair<FileKey, std::vector<std::size_t>>> files_at_start(const std::vector<DownloadTask>& tasks,
                                                                       const std::vector<bool>& shared) {
  std::map<FileKey, std::vector<std::size_t>> by_file;
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    if (!shared[i]) continue;
    if (auto key = file_key(tasks[i].dest)) by_file[std::move(*key)].push_back(i);
  }
  std::vector<std::pair<FileKey, std::vector<std::size_t>>> files(std::make_move_iterator(by_file.begin()),
                                                                  std::make_move_iterator(by_file.end()));
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  return files;
}

Error same_file_error(const DownloadTask& here, const DownloadTask& there) {
  return Error(fmt::format("{} is the same file as {}, which is asked for with another SHA-1 ({} there, {} here)",
                           here.dest.string(), there.dest.string(), there.sha1.value_or("none"),
                           here.sha1.value_or("none")));
}

struct MultiFree {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};

// One transfer of download_all.
struct Transfer {
  Transfer(const http::Client& client, const DownloadTask& task, WriteOut write_out)
      : client(client), task(task), part(task, write_out), watch(http::curl::stall_watch(client)) {}
  ~Transfer() {
    if (headers) curl_slist_free_all(headers);
    if (easy) http::curl::release_easy(client, easy);
  }

  const http::Client& client;
  const DownloadTask& task;
  PartFile part;
  http::curl::StallWatch watch;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  char error_buffer[CURL_ERROR_SIZE] = {0};
  bool head_seen = false;
  std::optional<std::uint64_t> announced;  // the body's length as the answer names it
  http::HeaderBlock block;
  std::exception_ptr failure;  // a status, file or hash failure found inside a callback
};

// The status check and the creation of the part file, once the answer's headers are complete.
bool accept_head(Transfer& transfer) {
  if (transfer.head_seen) return true;
  transfer.head_seen = true;
  long status = 0;
  curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &status);
  char* final_url = nullptr;
  curl_easy_getinfo(transfer.easy, CURLINFO_EFFECTIVE_URL, &final_url);
  if (auto message = http::status_error(status, final_url ? final_url : transfer.task.url)) {
    transfer.failure = std::make_exception_ptr(Error(*message));
    return false;
  }
  curl_off_t length = -1;
  if (curl_easy_getinfo(transfer.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0) {
    transfer.announced = static_cast<std::uint64_t>(length);
  }
  transfer.part.open();
  return true;
}

size_t on_transfer_header(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  if (transfer.head_seen) return size * count;  // trailers
  transfer.block.feed(line);
  if (transfer.block.is_redirect() && !http::location_allowed(line)) {
    const Error refused({fmt::format("error sending request for url ({})", transfer.task.url),
                         "the address or a redirect leaves https"});
    transfer.failure = std::make_exception_ptr(refused);
    return 0;
  }
  if (transfer.block.ends_final(line)) {
    try {
      if (!accept_head(transfer)) return 0;
    } catch (...) {
      transfer.failure = std::current_exception();
      return 0;
    }
  }
  return size * count;
}

size_t on_transfer_data(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  try {
    if (!accept_head(transfer)) return 0;
    transfer.part.write(std::string_view(data, size * count));
    return size * count;
  } catch (...) {
    transfer.failure = std::current_exception();
    return 0;
  }
}

void finish_transfer(Transfer& transfer, CURLcode code) {
  if (transfer.failure) std::rethrow_exception(transfer.failure);
  if (transfer.watch.stalled) throw http::curl::stall_error(transfer.watch, transfer.task.url, transfer.head_seen);
  if (code != CURLE_OK) {
    throw http::curl::transfer_error(code, transfer.task.url, transfer.error_buffer, transfer.head_seen);
  }
  if (!transfer.head_seen) {
    long status = 0;
    curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &status);
    char* final_url = nullptr;
    curl_easy_getinfo(transfer.easy, CURLINFO_EFFECTIVE_URL, &final_url);
    if (auto message = http::status_error(status, final_url ? final_url : transfer.task.url)) throw Error(*message);
  }
  transfer.part.finish();
}


// One download_all call, run as a plan: each task has a state, and the loop moves tasks on from state to state,
// interleaving checks, transfers and waits in the caller's thread, until every task is done or one has failed.
class Batch {
 public:
  Batch(const http::Client& client, std::vector<DownloadTask> tasks, std::size_t limit, const Progress& progress,
        const Checked& checked, WriteOut write_out);
  // However the batch ends (a failure, a progress callback that throws), no handle stays in the group.
  ~Batch();
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;

  void run();

 private:
  enum class State : unsigned char {
    checking,   // its file is being checked
    waiting,    // to be fetched once its turn has come and a slot is free
    fetching,   // its transfer is in the group
    deferred,   // waits, without a lock, for a part file another download holds or for another task with its
                // file to end; then it is checked anew
    following,  // reaches the file of another task under another name: neither checked nor fetched, it ends
                // with that one
    done,
    failed,     // the batch stops at once
  };

  // Where one task stands, and what it holds on the way.
  struct Entry {
    State state = State::checking;
    const CheckedFile* known = nullptr;  // the check made before the batch, when it was made against this hash
    std::unique_ptr<Transfer> transfer;  // while fetching
    std::optional<PartWatch> watch;      // one for the whole wait for the part file, however often deferred
    std::vector<std::size_t> followers;  // end when this one ends
    // Tasks with a hash that met this one's file while it has none: checked anew once this one has ended, so the
    // file ends up with the bytes the hash asks for.
    std::vector<std::size_t> rechecks;
  };

  std::size_t total() const { return tasks_.size(); }
  bool slot_free() const { return in_flight_ < limit_; }
  // Whether the task at the cursor holds up the transfers after it: its check is still out, or it waits for a slot.
  bool cursor_blocked() const;

  std::size_t look_up_known(const Checked& checked);
  void lead_shared_files();
  std::size_t leader_of(const std::vector<std::size_t>& names);
  void start_checks();
  void look_at_deferred();
  bool part_free(std::size_t index);
  void take_check_results();
  void start_transfers();
  void start_transfer(std::size_t index);
  std::unique_ptr<Transfer> open_transfer(std::size_t index);
  void collect_transfers();
  void transfer_done(CURLMsg& message);
  void wait_for_news();

  bool goes_alone(std::size_t index);
  void follow(std::size_t index, std::size_t leader);
  void take_lead(std::size_t index, std::size_t other);
  void defer(std::size_t index, std::optional<std::uint64_t> expected);
  void succeed(std::size_t index);
  [[noreturn]] void fail(std::size_t index, const std::exception_ptr& error);

  const http::Client& client_;
  const std::vector<DownloadTask> tasks_;
  const std::size_t limit_;
  const Progress& progress_;
  const WriteOut write_out_;
  std::unique_ptr<CURLM, MultiFree> multi_;
  std::vector<Entry> entries_;  // by task
  // Which tasks could reach one file under two names, and each such file met so far with the task that leads for
  // it. Names are compared as the files they open, not as they are spelt: a linked or mounted folder on the way
  // joins two names, and so does a folder the batch itself makes where a link pointed to nothing.
  const std::vector<bool> shared_;
  std::map<FileKey, std::size_t> stands_for_;
  // Transfers start in list order: the cursor is the first task whose transfer has not been decided yet.
  std::size_t cursor_ = 0;
  std::size_t in_flight_ = 0;
  std::size_t finished_ = 0;
  std::vector<std::size_t> deferred_;  // waiting for their part file
  std::vector<std::size_t> again_;     // deferred, checked anew and to be fetched again, before the cursor's
  Clock::time_point last_look_ = Clock::now();
  // Last, so its threads stop before anything they could touch goes away.
  Checker checker_;
};

std::unique_ptr<CURLM, MultiFree> transfer_group(std::size_t limit) {
  std::unique_ptr<CURLM, MultiFree> multi(curl_multi_init());
  if (!multi) throw Error("could not create a transfer group");
  curl_multi_setopt(multi.get(), CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(limit));
  return multi;
}

Batch::Batch(const http::Client& client, std::vector<DownloadTask> tasks, std::size_t limit,
             const Progress& progress, const Checked& checked, WriteOut write_out)
    : client_(client),
      tasks_(std::move(tasks)),
      limit_(std::max<std::size_t>(limit, 1)),
      progress_(progress),
      write_out_(write_out),
      multi_(transfer_group(limit_)),
      entries_(tasks_.size()),
      shared_(names_shared(tasks_)),
      checker_(checker_threads(look_up_known(checked)), [group = multi_.get()] { curl_multi_wakeup(group); }) {}

Batch::~Batch() {
  for (auto& entry : entries_) {
    if (entry.state == State::fetching) curl_multi_remove_handle(multi_.get(), entry.transfer->easy);
  }
}

void Batch::run() {
  lead_shared_files();
  start_checks();
  while (finished_ < total()) {
    look_at_deferred();
    take_check_results();
    start_transfers();
    if (finished_ == total()) break;
    collect_transfers();
    if (finished_ == total()) break;
    wait_for_news();
  }
}

// Notes the checks made before the batch that hold for its tasks; returns how many tasks are left to check.
std::size_t Batch::look_up_known(const Checked& checked) {
  std::size_t unknown = 0;
  for (std::size_t i = 0; i < total(); ++i) {
    entries_[i].known = known_check(checked, tasks_[i]);
    if (!entries_[i].known) ++unknown;
  }
  return unknown;
}

// Two names of one file found at the start: one leads and the others follow it, or the batch is refused before
// anything is fetched.
void Batch::lead_shared_files() {
  for (auto& [file, names] : files_at_start(tasks_, shared_)) {
    const std::size_t leader = leader_of(names);
    stands_for_.emplace(file, leader);
    for (const std::size_t i : names) {
      if (i == leader) continue;
      entries_[leader].followers.push_back(i);
      entries_[i].state = State::following;
    }
  }
}

// One file can hold only one content: two names of it asked for with two different hashes can never both be
// right. The one that leads is one with a hash, so a follower without a hash never stands for one that has.
std::size_t Batch::leader_of(const std::vector<std::size_t>& names) {
  std::optional<std::size_t> hashed;
  for (const std::size_t i : names) {
    if (!tasks_[i].sha1) continue;
    if (!hashed) {
      hashed = i;
    } else if (!text::equal_ignore_ascii_case(*tasks_[i].sha1, *tasks_[*hashed].sha1)) {
      fail(i, std::make_exception_ptr(same_file_error(tasks_[i], tasks_[*hashed])));
    }
  }
  return hashed.value_or(names.front());
}

// Checks are no requests, so they all run ahead on the checker's threads; only transfers obey the limit.
void Batch::start_checks() {
  for (std::size_t i = 0; i < total(); ++i) {
    Entry& entry = entries_[i];
    if (entry.state == State::following) continue;
    if (!entry.known) {
      checker_.submit(i, tasks_[i]);
    } else if (!entry.known->valid) {
      entry.state = State::waiting;
    } else if (goes_alone(i)) {
      succeed(i);
    }
  }
}

void Batch::look_at_deferred() {
  if (deferred_.empty() || Clock::now() - last_look_ < part_look_interval) return;
  last_look_ = Clock::now();
  std::erase_if(deferred_, [this](std::size_t index) { return part_free(index); });
}

// Whether the part file a deferred task waits for is free; a free one's task is checked anew, since the other
// download may have made the very file asked for. A holder stuck for the whole bound fails the task.
bool Batch::part_free(std::size_t index) {
  PartWatch& watch = *entries_[index].watch;
  switch (watch.look(part_path(tasks_[index].dest))) {
    case PartWatch::State::moving:
      return false;
    case PartWatch::State::stuck:
      fail(index, std::make_exception_ptr(watch.stuck()));
    case PartWatch::State::free:
      break;
  }
  checker_.submit(index, tasks_[index]);
  return true;
}

void Batch::take_check_results() {
  for (const auto& [index, valid] : checker_.take_results()) {
    Entry& entry = entries_[index];
    if (valid) {
      if (goes_alone(index)) succeed(index);
      continue;
    }
    if (entry.state == State::deferred) again_.push_back(index);
    entry.state = State::waiting;
  }
}

bool Batch::cursor_blocked() const {
  if (cursor_ >= total()) return false;
  const State state = entries_[cursor_].state;
  return state == State::checking || (state == State::waiting && !slot_free());
}

void Batch::start_transfers() {
  while (!again_.empty() && slot_free()) {
    start_transfer(again_.back());
    again_.pop_back();
  }
  for (; cursor_ < total() && !cursor_blocked(); ++cursor_) {
    if (entries_[cursor_].state == State::waiting) start_transfer(cursor_);
  }
}

void Batch::start_transfer(std::size_t index) {
  try {
    create_parent(tasks_[index].dest);
  } catch (...) {
    fail(index, std::current_exception());
  }
  if (!goes_alone(index)) return;
  try {
    entries_[index].transfer = open_transfer(index);
  } catch (...) {
    fail(index, std::current_exception());
  }
  entries_[index].state = State::fetching;
  ++in_flight_;
}

// The task's transfer, prepared and in the group.
std::unique_ptr<Transfer> Batch::open_transfer(std::size_t index) {
  auto transfer = std::make_unique<Transfer>(client_, tasks_[index], write_out_);
  transfer->easy = http::curl::acquire_easy(client_);
  http::curl::prepare(transfer->easy, http::Request::get(tasks_[index].url), &transfer->headers, transfer->watch);
  curl_easy_setopt(transfer->easy, CURLOPT_ERRORBUFFER, transfer->error_buffer);
  curl_easy_setopt(transfer->easy, CURLOPT_HEADERFUNCTION, on_transfer_header);
  curl_easy_setopt(transfer->easy, CURLOPT_HEADERDATA, transfer.get());
  curl_easy_setopt(transfer->easy, CURLOPT_WRITEFUNCTION, on_transfer_data);
  curl_easy_setopt(transfer->easy, CURLOPT_WRITEDATA, transfer.get());
  curl_easy_setopt(transfer->easy, CURLOPT_PRIVATE, reinterpret_cast<void*>(index));
  if (curl_multi_add_handle(multi_.get(), transfer->easy) != CURLM_OK) throw Error("could not start a transfer");
  return transfer;
}

void Batch::collect_transfers() {
  int running = 0;
  curl_multi_perform(multi_.get(), &running);
  int queued = 0;
  while (CURLMsg* message = curl_multi_info_read(multi_.get(), &queued)) {
    if (message->msg == CURLMSG_DONE) transfer_done(*message);
  }
}

void Batch::transfer_done(CURLMsg& message) {
  void* index_ptr = nullptr;
  curl_easy_getinfo(message.easy_handle, CURLINFO_PRIVATE, &index_ptr);
  const auto index = reinterpret_cast<std::size_t>(index_ptr);
  const CURLcode code = message.data.result;  // the message goes with the handle's removal
  curl_multi_remove_handle(multi_.get(), message.easy_handle);
  --in_flight_;
  Entry& entry = entries_[index];
  try {
    finish_transfer(*entry.transfer, code);
  } catch (const PartHeld&) {
    defer(index, entry.transfer->announced);
    entry.transfer.reset();
    return;
  } catch (...) {
    fail(index, std::current_exception());
  }
  entry.transfer.reset();
  succeed(index);
}

// Refills at once when slots opened; otherwise waits for the network or a finished check.
void Batch::wait_for_news() {
  if (slot_free() && (!again_.empty() || (cursor_ < total() && entries_[cursor_].state != State::checking))) return;
  curl_multi_poll(multi_.get(), nullptr, 0, deferred_.empty() ? 1000 : part_look_ms, nullptr);
}

// A task about to be fetched, or found valid, looks again which file it opens, since the batch may have made
// folders since the start. When another task already leads for that file, it follows that one, or (having the
// hash the other lacks) takes the lead, or fails when the two hashes cannot both be right. True when the task
// goes on by itself.
bool Batch::goes_alone(std::size_t index) {
  if (!shared_[index]) return true;
  auto key = file_key(tasks_[index].dest);
  if (!key) return true;
  const auto [it, fresh] = stands_for_.emplace(std::move(*key), index);
  if (fresh || it->second == index) return true;
  const std::size_t other = it->second;
  const auto& mine = tasks_[index].sha1;
  const auto& theirs = tasks_[other].sha1;
  if (mine && theirs && !text::equal_ignore_ascii_case(*mine, *theirs)) {
    fail(index, std::make_exception_ptr(same_file_error(tasks_[index], tasks_[other])));
  }
  if (!mine || theirs) {
    follow(index, other);
  } else {
    it->second = index;
    take_lead(index, other);
  }
  return false;
}

void Batch::follow(std::size_t index, std::size_t leader) {
  entries_[index].state = State::following;
  if (entries_[leader].state == State::done) {
    succeed(index);
  } else {
    entries_[leader].followers.push_back(index);
  }
}

// The task is checked anew once the other one, which has no hash, has ended.
void Batch::take_lead(std::size_t index, std::size_t other) {
  entries_[index].state = State::deferred;
  if (entries_[other].state == State::done) {
    checker_.submit(index, tasks_[index]);
  } else {
    entries_[other].rechecks.push_back(index);
  }
}

// Another download holds the task's part file: the task waits until the part file is free and is then checked
// anew; the wait ends when the holder makes no progress for the bound.
void Batch::defer(std::size_t index, std::optional<std::uint64_t> expected) {
  Entry& entry = entries_[index];
  if (!entry.watch) entry.watch.emplace(client_, tasks_[index].dest, expected);
  entry.state = State::deferred;
  deferred_.push_back(index);
}

// A task that ended ends its followers with it, and lets those waiting for it be checked anew.
void Batch::succeed(std::size_t index) {
  Entry& entry = entries_[index];
  entry.state = State::done;
  ++finished_;
  if (progress_) progress_(finished_, total());
  for (const std::size_t follower : entry.followers) succeed(follower);
  for (const std::size_t waiting : entry.rechecks) checker_.submit(waiting, tasks_[waiting]);
}

void Batch::fail(std::size_t index, const std::exception_ptr& error) {
  entries_[index].state = State::failed;
  auto chain = error_chain(error);
  chain.insert(chain.begin(), fmt::format("downloading {}", tasks_[index].url));
  throw Error(std::move(chain));
}

}  // namespace

void download_all(const http::Client& client, std::vector<DownloadTask> tasks, std::size_t limit,
                  const Progress& progress, const Checked& checked, WriteOut write_out) {
  if (tasks.empty()) return;
  Batch(client, std::move(tasks), limit, progress, checked, write_out).run();
}

}  // namespace zarvo_core::download
