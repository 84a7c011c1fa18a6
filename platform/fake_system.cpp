/*
 * Keeps files as nodes in a map by path and open files as entries in a vector, and carries out
 * every system call on these two. A handle is an index into the vector, and an entry reaches its
 * bytes by looking up its path on each call, so moving or erasing a node changes what the handle
 * sees. Calls that can be made to fail ask faultFor() once, which counts them; planned changes by
 * "another process" are then applied by that same count. Places, replacements and copies hold a
 * reference to the system, which must outlive them.
 */
#include "platform/fake_system.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace linesort::platform {

namespace {

// Where a replacement lives until it is committed: a name of its own, so
// that a test sees any replacement that is left behind.
std::string replacementName(const std::string& path) {
  return path + ".replacement";
}

// Where a file that lost its name is kept, as no path names it.
constexpr std::string_view kNameless = "\x01nameless-";

}  // namespace

// Gives the node a fresh id even when the path was taken, so a file stored over another counts as
// a different file. Ids start at 1, which leaves 0 for an entry whose path had no node when it was
// opened.
FakeSystem::Node& FakeSystem::store(const std::string& path, Node node) {
  node.id = ++lastId_;
  return nodes_[path] = std::move(node);
}

bool FakeSystem::holds(const std::string& path, const Open& entry) const {
  const auto node = nodes_.find(path);
  return node != nodes_.end() && node->second.id == entry.id;
}

void FakeSystem::addFile(const std::string& path, std::string contents) {
  store(path, Node{FileKind::Regular, std::move(contents)});
}

void FakeSystem::addDirectory(const std::string& path) {
  store(path, Node{FileKind::Directory, {}});
}

void FakeSystem::addSpecial(const std::string& path, FileKind kind, std::string contents) {
  store(path, Node{kind, std::move(contents)});
}

void FakeSystem::addAlias(const std::string& alias, const std::string& path) {
  aliases_[alias] = path;
}

// Follows one step only: with aliases a to b and b to c, `a` gives b. A path that is no alias
// comes back unchanged, whether or not a file is there.
std::string FakeSystem::follow(const std::string& path) const {
  const auto alias = aliases_.find(path);
  return alias == aliases_.end() ? path : alias->second;
}

bool FakeSystem::exists(const std::string& path) const {
  return nodes_.count(follow(path)) != 0;
}

// The file must exist, as at() throws std::out_of_range for a path without a node.
const std::string& FakeSystem::contents(const std::string& path) const {
  return nodes_.at(follow(path)).contents;
}

// Aliases have no node of their own, so only the path they lead to is listed.
std::vector<std::string> FakeSystem::paths() const {
  std::vector<std::string> all;
  for (const auto& [path, node] : nodes_) {
    if (!path.starts_with(kNameless))
      all.push_back(path);
  }
  return all;
}

void FakeSystem::appendAfter(Call call, std::size_t nth, const std::string& path,
                             std::string bytes) {
  changeAfter(call, nth, path, Change::Append, std::move(bytes));
}

void FakeSystem::changeAfter(Call call, std::size_t nth, const std::string& path, Change change,
                             std::string bytes) {
  appends_.push_back({call, nth, path, std::move(bytes), change});
}

// Must run after faultFor() has counted the call, since `nth` is compared with the count as it
// stands. read() returns early on a fault with an error, so a change planned for that read does
// not happen; writeSome() and flush() apply theirs even when they fail.
void FakeSystem::applyAppends(Call call) {
  for (const Append& append : appends_) {
    if (append.call != call || append.nth != counts_[index(call)])
      continue;
    const std::string path = follow(append.path);
    switch (append.change) {
      case Change::Append: {
        Node& changed = nodes_.at(path);
        changed.contents += append.bytes;
        changed.modified = changed.changed = ++clockTicks_;
        break;
      }
      case Change::OverwriteKeepingTime: {
        Node& changed = nodes_.at(path);
        changed.contents = append.bytes;
        // `modified` stays as it was while `changed` moves on, so a comparison of size and
        // modification time alone sees no difference.
        changed.changed = ++clockTicks_;
        break;
      }
      case Change::Replace: {
        // The file that was there lives on, nameless, for whoever has it
        // open.
        const std::string aside = std::string(kNameless) + std::to_string(nodes_.at(path).id);
        // Entries find their bytes by path, so those open on the old file must be pointed to its
        // new place before the name goes to another file. A file with id 3 moves to the nameless
        // path ending in 3 and keeps that id, while store() gives the newcomer a new one.
        for (Open& entry : open_) {
          if (entry.open && entry.path == path)
            entry.path = aside;
        }
        nodes_[aside] = std::move(nodes_.at(path));
        ++clockTicks_;
        store(path, Node{FileKind::Regular, append.bytes, clockTicks_, clockTicks_});
        break;
      }
    }
  }
}

// Closed entries stay in the vector, so a handle's number is not used again and an old handle
// cannot reach a later file. The push_back may move the entries: a pointer from find() must not be
// used after this call.
FileHandle FakeSystem::openNew(Open open) {
  if (const auto node = nodes_.find(open.path); node != nodes_.end())
    open.id = node->second.id;
  open_.push_back(std::move(open));
  return {static_cast<std::intptr_t>(open_.size() - 1)};
}

void FakeSystem::failCall(Call call, std::size_t nth, Fault fault) {
  faults_[{index(call), nth}] = fault;
}

void FakeSystem::failFrom(Call call, std::size_t nth, SystemError error) {
  failFrom_[index(call)] = error;
  failFromCall_[index(call)] = nth;
}

// The path is compared as the caller of the open gives it, before aliases are followed. For a
// replacement it is the name ending in ".replacement", and for a rewrite in place the path of the
// resolved place.
void FakeSystem::failOpen(const std::string& path, SystemError error) {
  openFaults_[path] = error;
}

std::size_t FakeSystem::openFiles() const {
  return static_cast<std::size_t>(
      std::count_if(open_.begin(), open_.end(), [](const Open& file) { return file.open; }));
}

std::size_t FakeSystem::position(FileHandle file) const {
  return open_.at(static_cast<std::size_t>(file.value)).position;
}

// Has to be asked exactly once per call, since asking is what counts it. A failFrom() error goes
// before a single fault: set from the 3rd write, it lets writes 1 and 2 through and fails all
// later ones, taking no bytes.
std::optional<FakeSystem::Fault> FakeSystem::faultFor(Call call) {
  const std::size_t kind = index(call);
  const std::size_t nth = ++counts_[kind];
  if (failFrom_[kind] && nth >= failFromCall_[kind])
    return Fault{failFrom_[kind], 0};
  const auto found = faults_.find({kind, nth});
  if (found == faults_.end())
    return std::nullopt;
  if (found->second.outOfMemory)
    throw std::bad_alloc();
  return found->second;
}

// For calls that have no byte count to cut short: a fault without an error changes nothing here,
// though the call is still counted.
SystemError FakeSystem::failureOf(Call call) {
  const std::optional<Fault> fault = faultFor(call);
  return fault && fault->error ? *fault->error : SystemError{};
}

// Gives null for a negative handle, one past the last entry and one that is closed, so callers
// need a single check.
FakeSystem::Open* FakeSystem::find(FileHandle file) {
  if (file.value < 0 || static_cast<std::size_t>(file.value) >= open_.size())
    return nullptr;
  Open& entry = open_[static_cast<std::size_t>(file.value)];
  return entry.open ? &entry : nullptr;
}

OpenResult FakeSystem::openForReading(const std::string& path) {
  if (const auto fault = openFaults_.find(path); fault != openFaults_.end()) {
    return {{}, fault->second};
  }
  // Like POSIX, a directory opens for reading and fails at the first read.
  if (!exists(path))
    return {{}, SystemError::other(kFakeNotFound)};
  return {openNew({follow(path), 0, false, true, {}}), {}};
}

// An existing file is emptied but keeps its node and id, so it is still the same file to whoever
// has it open. Only a missing one is stored anew.
OpenResult FakeSystem::createForWriting(const std::string& path) {
  if (const auto fault = openFaults_.find(path); fault != openFaults_.end()) {
    return {{}, fault->second};
  }
  if (!exists(path))
    store(follow(path), Node{});
  Node& node = nodes_[follow(path)];
  if (node.kind == FileKind::Directory)
    return {{}, {SystemError::Kind::IsDirectory, 21}};
  node.contents.clear();
  node.modified = node.changed = ++clockTicks_;
  return {openNew({follow(path), 0, true, true, {}}), {}};
}

// The fake's places are paths after their aliases.
class FakePlace final : public Place {
 public:
  // The path has had its alias followed by resolve(), so a file and its alias compare as the same
  // entry.
  FakePlace(const FakeSystem& system, std::string path) : system_(system), path(std::move(path)) {}
  bool sameEntry(const Place& other) const override {
    const auto* place = dynamic_cast<const FakePlace*>(&other);
    return place != nullptr && place->path == path;
  }
  FileStateResult entry() const override {
    const auto node = system_.nodes_.find(path);
    if (node == system_.nodes_.end())
      return {{}, SystemError::other(kFakeNotFound)};
    return {FakeSystem::stateOf(node->second), {}};
  }

  const FakeSystem& system_;
  const std::string path;
};

// A replacement under a name of its own beside the file, so that a test
// sees any that is left behind.
class FakeReplacement final : public Replacement {
 public:
  FakeReplacement(FakeSystem& system, const Original& original, FileHandle file)
      : system_(system), original_(original), file_(file) {}
  ~FakeReplacement() override { discard(); }

  FileHandle file() const override { return file_; }
  const std::string& sharedPath() const override { return shared_; }
  const std::string& kept() const override { return kept_; }

  // The order matters: a rename fault and the check for changes come before anything moves, so
  // Failed and Changed leave the target's node alone and discard() can still remove the
  // replacement. Once the node has moved, a failing directory flush or close can only turn
  // Committed into Unflushed, as the new file already has the name.
  CommitResult commit() override {
    FakeSystem::Open& entry = system_.open_.at(static_cast<std::size_t>(file_.value));
    const std::string target = entry.replaces;
    if (const SystemError error = system_.failureOf(FakeSystem::Call::Rename); error.failed()) {
      if (system_.losesTheNameOnFailedCommit) {
        system_.nodes_.erase(target);
        // With `replaces` empty, discard() closes the handle but leaves the node, which is now the
        // only copy of the new contents.
        entry.replaces.clear();
        kept_ = entry.path;
        return {CommitOutcome::FailedKept, error};
      }
      return {CommitOutcome::Failed, error};
    }
    const auto replaced = system_.nodes_.find(target);
    // Two checks, as neither is enough alone. The state by handle shows bytes added or
    // overwritten; but after Change::Replace the handle follows the old file to its nameless path,
    // and only the id found under the target's name tells that another file is there.
    if (!unchangedSince(original_.opened, system_.fileState(original_.file)) ||
        replaced == system_.nodes_.end() || replaced->second.id != original_.opened.fileId)
      return {CommitOutcome::Changed, {SystemError::Kind::Changed, 0}};
    // The node takes its own id along, so the target's name now holds a different file than
    // before. Clearing `replaces` afterwards keeps the destructor's discard() from erasing it.
    system_.nodes_[target] = std::move(system_.nodes_.at(entry.path));
    system_.nodes_.erase(entry.path);
    entry.path = target;
    entry.replaces.clear();
    CommitResult result{CommitOutcome::Committed, {}};
    // A directory flush that is not supported counts as success; any other failure is reported
    // with the new file in place.
    if (const SystemError named = system_.failureOf(FakeSystem::Call::DirectoryFlush);
        named.failed() && named.kind != SystemError::Kind::NotSupported)
      result = {CommitOutcome::Unflushed, named};
    entry.open = false;
    if (const SystemError closed = system_.failureOf(FakeSystem::Call::Close);
        closed.failed() && result.outcome == CommitOutcome::Committed)
      result = {CommitOutcome::Unflushed, closed, true};
    return result;
  }

  // `replaces` is still set only while the replacement is neither committed nor kept, and only
  // then is its node erased. A second call finds it empty, so an explicit discard() followed by
  // the destructor does no harm.
  void discard() override {
    FakeSystem::Open& entry = system_.open_.at(static_cast<std::size_t>(file_.value));
    if (!entry.replaces.empty())
      system_.nodes_.erase(entry.path);
    entry.replaces.clear();
    entry.open = false;
  }

 private:
  FakeSystem& system_;
  const Original original_;
  const FileHandle file_;
  std::string shared_;
  std::string kept_;
};

class FakeCopy final : public Copy {
 public:
  FakeCopy(FakeSystem& system, FileHandle file, std::string path)
      : system_(system), file_(file), path_(std::move(path)) {}
  // Unless keep() was called, the copy's file goes with the object. A kept copy is only closed.
  ~FakeCopy() override {
    if (kept_)
      system_.open_.at(static_cast<std::size_t>(file_.value)).open = false;
    else
      remove();
  }
  FileHandle file() const override { return file_; }
  const std::string& path() const override { return path_; }
  SystemError flush() override { return system_.flush(file_); }
  void keep() override { kept_ = true; }
  void remove() override {
    FakeSystem::Open& entry = system_.open_.at(static_cast<std::size_t>(file_.value));
    // An entry that is closed has already been dealt with, so a repeated remove() erases nothing,
    // not even a newer file under the same name.
    if (entry.open)
      system_.nodes_.erase(entry.path);
    entry.open = false;
  }

 private:
  FakeSystem& system_;
  const FileHandle file_;
  const std::string path_;
  bool kept_ = false;
};

// Succeeds for a missing path too; it is the place's entry() that then reports kFakeNotFound.
PlaceResult FakeSystem::resolve(const std::string& path) {
  return {std::make_unique<FakePlace>(*this, follow(path)), {}};
}

// The entry's path has had its alias followed, so lockElsewhere() must be given the file's own
// path to have an effect. Shared and exclusive locks are treated alike.
LockOutcome FakeSystem::lock(FileHandle file, bool) {
  const Open* entry = find(file);
  if (entry != nullptr && std::find(lockedElsewhere_.begin(), lockedElsewhere_.end(),
                                    entry->path) != lockedElsewhere_.end())
    return LockOutcome::Busy;
  return LockOutcome::Locked;
}

FileState FakeSystem::stateOf(const Node& node) {
  return {node.kind, node.contents.size(), node.modified, node.changed, 1, node.id, 1};
}

FileStateResult FakeSystem::fileState(FileHandle file) {
  const Open* entry = find(file);
  if (entry == nullptr || nodes_.count(entry->path) == 0)
    return {{}, SystemError::other(kFakeIoError)};
  return {stateOf(nodes_.at(entry->path)), {}};
}

// Every refusal comes before store(), so a failed call leaves no replacement behind. A file that
// cannot be replaced is answered with no error and a false flag, which keeps it apart from a
// failure. The place must be one that resolve() made, as the cast does not check it.
ReplacementResult FakeSystem::createReplacement(const Original& original, std::uint64_t, bool) {
  const Open* entry = find(original.file);
  if (entry == nullptr)
    return {nullptr, SystemError::other(kFakeIoError)};
  const std::string target = static_cast<const FakePlace&>(*original.place).path;
  if (std::find(unreplaceable_.begin(), unreplaceable_.end(), target) != unreplaceable_.end())
    return {nullptr, {}, false};
  if (const auto fault = openFaults_.find(replacementName(target)); fault != openFaults_.end())
    return {nullptr, fault->second};
  if (const SystemError error = failureOf(Call::Reserve); error.failed())
    return {nullptr, error};
  ++clockTicks_;
  store(replacementName(target), Node{FileKind::Regular, {}, clockTicks_, clockTicks_});
  const FileHandle made = openNew({replacementName(target), 0, true, true, target});
  return {std::make_unique<FakeReplacement>(*this, original, made), {}};
}

OpenResult FakeSystem::openForRewriting(const Original& original, std::uint64_t) {
  const std::string path = static_cast<const FakePlace&>(*original.place).path;
  if (const auto fault = openFaults_.find(path); fault != openFaults_.end()) {
    return {{}, fault->second};
  }
  const auto node = nodes_.find(path);
  if (node == nodes_.end())
    return {{}, SystemError::other(kFakeNotFound)};
  // The name may have gone to another file since the original was opened; rewriting that one would
  // destroy contents that were never read.
  if (node->second.id != original.opened.fileId)
    return {{}, {SystemError::Kind::Changed, 0}};
  if (const SystemError error = failureOf(Call::Reserve); error.failed())
    return {{}, error};
  // The old contents stay and writing starts at 0: 6 bytes written over a file of 10 leave its
  // last 4 until truncate() cuts them off.
  return {openNew({path, 0, true, true, {}}), {}};
}

CopyResult FakeSystem::createCopy(const Original& original, std::uint64_t) {
  const std::string name = static_cast<const FakePlace&>(*original.place).path + ".copy";
  if (const SystemError error = failureOf(Call::Copy); error.failed())
    return {nullptr, error};
  ++clockTicks_;
  store(name, Node{FileKind::Regular, {}, clockTicks_, clockTicks_});
  Open open{name, 0, true, true, {}};
  // Marks the entry so that its reads and writes are counted, and can fail, apart from those of
  // the file being rewritten.
  open.copy = true;
  return {std::make_unique<FakeCopy>(*this, openNew(std::move(open)), name), {}};
}

SystemError FakeSystem::truncate(FileHandle file, std::uint64_t size) {
  Open* entry = find(file);
  if (entry == nullptr || !entry->writable)
    return SystemError::other(kFakeIoError);
  if (const SystemError error = failureOf(Call::Truncate); error.failed())
    return error;
  Node& node = nodes_.at(entry->path);
  // A larger size fills the file up with zero bytes. The positions of open handles do not move.
  node.contents.resize(size);
  node.modified = node.changed = ++clockTicks_;
  return {};
}

std::size_t FakeSystem::openTemporaries() const {
  return static_cast<std::size_t>(std::count_if(
      open_.begin(), open_.end(), [](const Open& file) { return file.open && file.temporary; }));
}

TemporaryResult FakeSystem::createTemporary(const std::string&) {
  return temporaryIn(temporaryDirectory);
}

TemporaryResult FakeSystem::createTemporaryInSystemDirectory() {
  return temporaryIn(systemTemporaryDirectory);
}

bool FakeSystem::isDiskFull(SystemError error) {
  return error.code == kFakeNoSpace;
}

// The directory is returned with a failure as well, so the caller can tell where it was tried. The
// running number keeps names apart, and the directory itself needs no node.
TemporaryResult FakeSystem::temporaryIn(const std::string& directory) {
  if (const SystemError error = failureOf(Call::Temporary); error.failed())
    return {{}, error, directory};
  const std::string name = directory + "/temporary-" + std::to_string(++temporaries_);
  ++clockTicks_;
  store(name, Node{FileKind::Regular, {}, clockTicks_, clockTicks_});
  Open open{name, 0, true, true, {}};
  open.temporary = true;
  return {openNew(std::move(open)), {}, directory};
}

// The smallest limit wins: room for 100 bytes, a chunk of 7 and a fault of 3 partial bytes allow
// 3. A fault with an error gives no bytes at all, whatever its `partialBytes`.
ReadResult FakeSystem::readAllowance(Call call, std::size_t room) {
  std::size_t limit = room;
  if (readChunk_ != 0)
    limit = std::min(limit, readChunk_);
  if (const auto fault = faultFor(call)) {
    if (fault->error)
      return {0, *fault->error};
    limit = std::min(limit, fault->partialBytes);
  }
  return {limit, {}};
}

ReadResult FakeSystem::readAt(FileHandle file, std::uint64_t offset, std::span<char> room) {
  Open* entry = find(file);
  if (entry == nullptr)
    return {0, SystemError::other(kFakeIoError)};
  const ReadResult allowed =
      readAllowance(entry->copy ? Call::CopyRead : Call::TemporaryRead, room.size());
  if (allowed.error.failed())
    return allowed;
  const std::size_t limit = allowed.bytes;
  const std::string& contents = nodes_.at(entry->path).contents;
  // Reading at or past the end gives 0 bytes and no error. The test also has to come before the
  // subtraction below, which would wrap around for a larger offset.
  if (offset >= contents.size())
    return {0, {}};
  const std::size_t count = std::min<std::size_t>(limit, contents.size() - offset);
  std::memcpy(room.data(), contents.data() + offset, count);
  return {count, {}};
}

ReadResult FakeSystem::read(FileHandle file, std::span<char> room) {
  Open* entry = find(file);
  if (entry == nullptr)
    return {0, SystemError::other(kFakeIoError)};
  const ReadResult allowed = readAllowance(Call::Read, room.size());
  if (allowed.error.failed())
    return allowed;
  const std::size_t limit = allowed.bytes;
  Node& node = nodes_.at(entry->path);
  if (node.kind == FileKind::Directory)
    return {0, {SystemError::Kind::IsDirectory, 21}};
  // The position may lie beyond the end once the file has been cut shorter. With position 10 and
  // size 6 this gives 6 - 6 = 0, where a plain subtraction would wrap around.
  const std::size_t available =
      node.contents.size() - std::min(entry->position, node.contents.size());
  const std::size_t count = std::min(limit, available);
  if (count > 0)
    std::memcpy(room.data(), node.contents.data() + entry->position, count);
  entry->position += count;
  // Applied after the bytes are copied, so what is appended here is seen by the next read at the
  // earliest.
  applyAppends(Call::Read);
  return {count, {}};
}

WriteResult FakeSystem::writeSome(FileHandle file, std::span<const char> bytes) {
  Open* entry = find(file);
  if (entry == nullptr || !entry->writable)
    return {0, SystemError::other(kFakeIoError)};
  std::size_t count = bytes.size();
  std::optional<SystemError> error;
  const Call call = entry->temporary ? Call::TemporaryWrite
                    : entry->copy    ? Call::CopyWrite
                                     : Call::Write;
  // A fault with an error still takes its partial bytes first: 3 of 10 are stored, and the result
  // carries both the 3 and the error.
  if (const auto fault = faultFor(call)) {
    count = std::min(count, fault->partialBytes);
    error = fault->error;
  }
  // Room is measured for each file from its own position. With room for 10 and a position of 8, a
  // write of 5 takes 2 and succeeds; the next one finds no room and fails.
  if (deviceRoom_) {
    const std::size_t room = *deviceRoom_ - std::min(*deviceRoom_, entry->position);
    if (room == 0 && !error)
      error = SystemError::other(kFakeNoSpace);
    count = std::min(count, room);
  }
  Node& node = nodes_.at(entry->path);
  node.modified = node.changed = ++clockTicks_;
  std::string& contents = node.contents;
  // Only grows the file, so a write in the middle replaces bytes and keeps what follows them.
  if (contents.size() < entry->position + count)
    contents.resize(entry->position + count);
  std::memcpy(contents.data() + entry->position, bytes.data(), count);
  entry->position += count;
  written_[index(call)] += count;
  applyAppends(call);
  // The bytes taken are already stored and counted when the error is returned. An empty span would
  // end in kFakeNoSpace, so callers should offer at least one byte.
  if (error)
    return {count, *error};
  // A write that takes nothing without an error would break the contract.
  if (count == 0)
    return {0, SystemError::other(kFakeNoSpace)};
  return {count, {}};
}

SystemError FakeSystem::flush(FileHandle file) {
  if (find(file) == nullptr)
    return SystemError::other(kFakeIoError);
  const SystemError error = failureOf(Call::Flush);
  applyAppends(Call::Flush);
  return error;
}

SystemError FakeSystem::close(FileHandle file) {
  Open* entry = find(file);
  if (entry == nullptr)
    return SystemError::other(kFakeIoError);
  // A temporary file goes with its last handle.
  if (entry->temporary)
    nodes_.erase(entry->path);
  // The handle is closed before the fault is asked for, so it is gone even when close() reports an
  // error. Closing it again gives kFakeIoError and is not counted.
  entry->open = false;
  return failureOf(Call::Close);
}

std::string FakeSystem::reasonText(SystemError error) {
  switch (error.code) {
    case kFakeNotFound:
      return "no such file";
    case kFakeIoError:
      return "i/o error";
    case kFakeAccessDenied:
      return "access denied";
    case kFakeNoSpace:
      return "no space left";
    default:
      return "error " + std::to_string(error.code);
  }
}

}  // namespace linesort::platform
