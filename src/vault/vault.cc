// Creating and opening containers, key slots, the failed-attempt counter,
// the recovery-key text and the Vault handle.
#include <algorithm>
#include <cstring>
#include <ctime>
#include <exception>
#include <limits>

#include "common/unicode.h"
#include "crypto/argon2.h"
#include "platform/system.h"
#include "crypto/kdf.h"
#include "vault/internal.h"

namespace vault {

using platform::AesGcm;
using platform::SecureWipe;

Error closedError() { return Error("strovo: Container ist bereits geschlossen"); }

void wipe(Bytes& b) { SecureWipe(b.data(), b.size()); }
void wipe(std::string& s) { SecureWipe(s.data(), s.size()); }

// ---- Core ------------------------------------------------------------------

Core::~Core() { (void)close(); }

Status Core::close() {
  // A container never put in place is dropped whole: nothing to commit.
  Status pending = closed || staged ? Status::Ok() : commitBatch();
  catalog.endBatch();
  // What is still gathered belongs to no indexed entry.
  gathered.release();
  SecureWipe(vk.data(), vk.size());
  platform::UnlockFromMemory(vk.data(), vk.size());
  subkeys.reset();
  if (closed) return Status::Ok();
  // An add still under way is never indexed now: its bytes are cut off
  // here, as its own Abandon would have, since it can no longer reach the
  // file once it is closed.
  if (writer.active() && !staged) (void)f.Truncate(std::max(writer.start(), copyEnd));
  closed = true;
  Status st = f.Close();
  if (staged) {
    std::error_code ec;
    fs::remove(platform::LongPath(stagedPath), ec);
    staged = false;
  }
  (void)oldFile.Close();
  return pending.ok() ? st : pending;
}

Status Core::install() {
  if (closed) return closedError();
  if (!staged) return Status::Ok();
  if (Status st = commitBatch(); !st) return st;
  if (Status st = f.Sync(); !st) return st;
  if (Status st = platform::RenameOver(stagedPath, finalPath, oldFile.is_open() ? &oldFile : nullptr); !st)
    return st;
  staged = false;
  (void)oldFile.Close();
  return Status::Ok();
}

Status Core::writeHeader() {
  Bytes b = h.marshal();
  return f.WriteAt(0, b.data(), b.size());
}

namespace {

// The failed-attempt counter is written alone, at its place: a write of
// the counter never carries other header fields along.
constexpr std::int64_t failCountOffset = 64;

Status writeFailCount(platform::File& f, std::uint32_t count) {
  std::uint8_t b[4];
  coding::PutBE32(b, count);
  return f.WriteAt(failCountOffset, b, sizeof b);
}

Result<platform::FileID> fileIDOf(const fs::path& path) {
  auto f = platform::File::OpenRead(path);
  if (!f) return f.error();
  return f->ID();
}

}  // namespace

// ---- key derivation and slots ----------------------------------------------

Result<platform::Secret> derivePassKey(const header& h, ByteView secret) {
  try {
    if (h.KdfID == KdfArgon2id) {
      // Argon2 fails only when the system refuses its memory or a thread:
      // parameters this machine cannot run after all.
      auto key = argon2::IDKey(secret, h.Salt, h.KdfT, h.KdfMemKiB, h.KdfLanes, 32);
      if (!key) return ErrKdfParams;
      return std::move(*key);
    }
    return kdf::PBKDF2(secret, h.Salt, h.KdfT, 32);
  } catch (const std::bad_alloc&) {
    return ErrKdfParams;
  } catch (const std::invalid_argument&) {
    // Impossible parameters; checkKdf keeps them away, this is the backstop.
    return ErrKdfParams;
  }
}

Result<AesGcm> gcmFor(ByteView key) { return AesGcm::New(key); }

Status wrapSlot(header& h, int index, std::uint8_t kind, ByteView kek, ByteView vk) {
  auto gcm = gcmFor(kek);
  if (!gcm) return gcm.error();
  std::array<std::uint8_t, nonceSize> nonce;
  if (Status st = platform::RandomFill(nonce); !st) return st;
  Bytes ad = h.aad();
  ad.push_back(kind);
  auto sealed = gcm->Seal(nonce, vk, ad);
  if (!sealed) return sealed.error();
  if (sealed->size() != wrappedSize) return Error("strovo: unerwartete Wrap-Länge");
  keyslot& s = h.Slots[index];
  s.Kind = kind;
  s.Nonce = nonce;
  std::copy(sealed->begin(), sealed->end(), s.Wrapped.begin());
  return Status::Ok();
}

std::optional<VaultKey> tryUnwrap(const header& h, ByteView kek) {
  auto gcm = gcmFor(kek);
  if (!gcm) return std::nullopt;
  Bytes ad = h.aad();
  ad.push_back(0);
  for (const keyslot& s : h.Slots) {
    if (s.Kind == KindEmpty) continue;
    ad.back() = s.Kind;
    std::uint8_t out[wrappedSize];
    bool ok = gcm->Open(s.Nonce, s.Wrapped, ad, out);
    if (ok) {
      // Built in the object that is returned: no copy left on the stack.
      std::optional<VaultKey> vk(std::in_place);
      std::memcpy(vk->data(), out, vk->size());
      SecureWipe(out, sizeof out);
      return vk;
    }
    SecureWipe(out, sizeof out);
  }
  return std::nullopt;
}

// ---- recovery-key text -----------------------------------------------------

platform::Secret base32Encode(ByteView b) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  platform::Secret out;
  out.reserve((b.size() * 8 + 4) / 5);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::uint8_t c : b) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 5) {
      out.push_back(alphabet[(acc >> (bits - 5)) & 31]);
      bits -= 5;
    }
  }
  if (bits > 0) out.push_back(alphabet[(acc << (5 - bits)) & 31]);
  SecureWipe(&acc, sizeof acc);
  return out;
}

platform::Secret formatRecovery(std::string_view s) {
  platform::Secret out;
  out.reserve(s.size() + s.size() / 4);
  for (std::size_t i = 0; i < s.size();) {
    // Hyphens go before characters that start at byte positions 4, 8, ...
    if (i > 0 && i % 4 == 0) out.push_back('-');
    std::size_t start = i;
    bool ok;
    (void)text::DecodeUtf8(s, i, ok);
    out.append(s.substr(start, i - start));
    // A multi-byte character may step over a multiple of 4; that position
    // then gets no hyphen, as it is not the start of a character.
  }
  return out;
}

platform::Secret normalizeRecovery(std::string_view s) {
  std::string_view t = text::TrimSpace(s);
  platform::Secret noHyphen;
  noHyphen.reserve(t.size());
  for (char c : t)
    if (c != '-') noHyphen.push_back(c);
  platform::Secret up;
  // Upper case takes at most three bytes for each byte (an invalid byte
  // becomes U+FFFD), so the buffer never moves.
  up.reserve(3 * noHyphen.size());
  text::AppendUpper(up, noHyphen.str());
  return up;
}

// ---- the handle -------------------------------------------------------------

namespace {

class VaultImpl final : public Vault {
 public:
  explicit VaultImpl(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  ~VaultImpl() override { (void)core_->close(); }

  Status ChangePassword(std::string_view newPassword) override {
    if (core_->closed) return closedError();
    if (core_->mediumReadOnly()) return ErrReadOnly;
    if (Status st = checkKdf(core_->h); !st) return st;
    auto kek = derivePassKey(core_->h, strovo::AsBytes(newPassword));
    if (!kek) return kek.error();
    Status st = wrapSlot(core_->h, 0, KindPassword, kek->view(), core_->vk);
    if (!st) return st;
    return writeHeaderSynced();
  }

  Status SetCompanyKey(std::string_view key) override {
    if (core_->closed) return closedError();
    if (core_->mediumReadOnly()) return ErrReadOnly;
    if (key.empty()) {
      core_->h.Slots[2] = keyslot{};
    } else {
      platform::Secret norm = normalizeRecovery(key);
      if (norm.empty()) return emptyCompanyKey();
      if (Status st = checkKdf(core_->h); !st) return st;
      auto kek = derivePassKey(core_->h, norm.view());
      if (!kek) return kek.error();
      Status st = wrapSlot(core_->h, 2, KindCompany, kek->view(), core_->vk);
      if (!st) return st;
    }
    return writeHeaderSynced();
  }

  bool HasCompanyKey() const override { return core_->h.Slots[2].Kind == KindCompany; }
  bool ReadOnly() const override { return (core_->h.Flags & FlagReadOnly) != 0; }
  std::string StickUUID() const override { return coding::HexEncode(core_->h.StickUUID); }
  bool schreibbar() const override { return core_->schreibbar(); }
  bool MediumReadOnly() const override { return core_->mediumReadOnly(); }
  Status Close() override { return core_->close(); }

  std::vector<Entry> List() const override {
    std::vector<Entry> out;
    for (const Entry& e : core_->catalog.entries())
      if (!e.Deleted) out.push_back(e);
    return out;
  }

  Result<Entry> Add(std::string_view name, Source& src) override { return addFrom(core_, name, src); }
  Result<std::unique_ptr<EntryWriter>> BeginAdd(std::string_view name) override {
    return beginAdd(core_, name);
  }
  void BeginBatch() override { core_->catalog.beginBatch(); }
  Status Commit() override { return core_->commitBatch(); }
  Status EndBatch() override {
    Status st = core_->commitBatch();
    // Bytes of an add still under way follow the rest of its chunks.
    if (Status fl = core_->flushGathered(); st && !fl) st = fl;
    core_->gathered.release();
    core_->catalog.endBatch();
    return st;
  }
  Result<Opened> Reader(std::string_view id) override { return openReader(core_, id); }
  Status Delete(std::string_view id) override { return deleteEntry(*core_, id); }
  Result<std::unique_ptr<Compaction>> BeginCompact() override { return beginCompact(core_); }
  Result<SpaceInfo> Space() override { return spaceInfo(*core_); }
  Status Install() override { return core_->install(); }

  static Error emptyCompanyKey() { return Error("strovo: Firmenschlüssel ist leer"); }

 private:
  Status writeHeaderSynced() {
    if (Status st = core_->noteWrite(core_->writeHeader()); !st) return st;
    return core_->f.Sync();
  }

  std::shared_ptr<Core> core_;
};

// Derives the key for secret and tries it on every slot.
Result<std::optional<VaultKey>> unlockWith(const header& h, ByteView secret) {
  auto kek = derivePassKey(h, secret);
  if (!kek) return kek.error();
  auto vk = tryUnwrap(h, kek->view());
  Result<std::optional<VaultKey>> r = vk;
  if (vk) SecureWipe(vk->data(), vk->size());
  return r;
}

}  // namespace

namespace {

// ".NAME.XXXXXXXX.tmp" beside NAME: hidden, and never matched by a search
// for "*.strovo".
constexpr std::size_t tempRandomDigits = 8;
std::string tempPrefix(const fs::path& path) { return "." + platform::PathToUtf8(path.filename()) + "."; }

bool isTempName(const std::string& n, const std::string& prefix) {
  return n.size() == prefix.size() + tempRandomDigits + 4 && n.compare(0, prefix.size(), prefix) == 0 &&
         n.ends_with(".tmp");
}

// Removes the temporary files that runs for this path left behind when they
// were killed: those that no running program holds. The folder is listed
// through the platform: the C runtime's listing on Windows gives the
// working folder's entries instead for a folder past 260 characters.
void removeLeftovers(const fs::path& path) {
  const std::string prefix = tempPrefix(path);
  const fs::path dir = path.parent_path();
  auto entries = platform::ListFolder(dir.empty() ? fs::path(".") : dir);
  if (!entries) return;
  for (const platform::FolderEntry& e : *entries) {
    if (!isTempName(platform::PathToUtf8(e.name), prefix)) continue;
    const fs::path leftover = dir / e.name;
    auto f = platform::File::OpenReadWriteOrRead(leftover);
    if (!f) continue;
    auto mine = f->TryClaim();
    if (!mine || !*mine) continue;  // a run that is building it right now
    std::error_code ec;
    fs::remove(platform::LongPath(leftover), ec);
  }
}

}  // namespace

bool IsTemporaryOf(const fs::path& file, const fs::path& container) {
  if (!isTempName(platform::PathToUtf8(file.filename()), tempPrefix(container))) return false;
  std::error_code ec;
  fs::path a = file.parent_path(), b = container.parent_path();
  return fs::equivalent(platform::LongPath(a.empty() ? fs::path(".") : a),
                        platform::LongPath(b.empty() ? fs::path(".") : b), ec);
}

Result<Created> Create(const fs::path& path, std::string_view password, const CreateOptions& opts) {
  auto c = CreateBeside(path, password, opts);
  if (!c) return c;
  if (Status st = c->vault->Install(); !st) return st.error();
  return c;
}

Result<Created> CreateBeside(const fs::path& path, std::string_view password, const CreateOptions& opts) {
  header h;
  h.Version = 1;
  h.KdfID = KdfArgon2id;
  h.KdfT = opts.Time ? opts.Time : 3;
  h.KdfMemKiB = opts.MemKiB ? opts.MemKiB : 65536;
  h.KdfLanes = opts.Lanes ? opts.Lanes : 4;
  h.FailCount = 0;
  // The field has 32 bits; larger limits are kept as the largest it holds
  // rather than wrapping round to "no limit".
  h.FailMax = opts.FailMax <= 0 ? 10
              : static_cast<std::uint32_t>(std::min<std::int64_t>(
                    opts.FailMax, std::numeric_limits<std::uint32_t>::max()));
  h.FailAction = opts.FailAction;
  h.Flags = opts.ReadOnly ? FlagReadOnly : 0;
  if (Status st = checkKdf(h); !st) return st.error();

  platform::Secret company;
  if (!opts.CompanyKey.empty()) {
    company = normalizeRecovery(opts.CompanyKey);
    if (company.empty()) return VaultImpl::emptyCompanyKey();
  }

  auto core = std::make_shared<Core>();
  if (Status st = platform::RandomFill(h.Salt); !st) return st.error();
  if (Status st = platform::RandomFill(h.StickUUID); !st) return st.error();
  {
    VaultKey vk;
    Status st = platform::RandomFill(vk);
    if (st) core->setKey(vk);
    SecureWipe(vk.data(), vk.size());
    if (!st) return st.error();
  }

  auto seal = [&](int index, std::uint8_t kind, std::string_view secret) -> Status {
    auto kek = derivePassKey(h, strovo::AsBytes(secret));
    if (!kek) return kek.error();
    return wrapSlot(h, index, kind, kek->view(), core->vk);
  };
  if (Status st = seal(0, KindPassword, password); !st) return st.error();

  std::array<std::uint8_t, 20> raw;
  if (Status st = platform::RandomFill(raw); !st) return st.error();
  platform::Secret recovery = formatRecovery(base32Encode(raw).str());
  SecureWipe(raw.data(), raw.size());
  Status st = seal(1, KindRecovery, normalizeRecovery(recovery.str()).str());
  if (!st) return st.error();

  if (!company.empty()) {
    st = seal(2, KindCompany, company.str());
    if (!st) return st.error();
  }

  // The file now at path is left as it is until the new one replaces it,
  // and no other program may hold it meanwhile.
  {
    std::error_code ec;
    if (platform::PathType(path) == fs::file_type::directory)
      return Error("open " + platform::PathToUtf8(path) + ": ist ein Ordner");
    if (fs::exists(fs::symlink_status(platform::LongPath(path), ec))) {
      auto old = Claim(path);
      if (!old) return old.error();
      core->oldFile = std::move(*old);
    }
  }
  removeLeftovers(path);
  std::array<std::uint8_t, tempRandomDigits / 2> tag;
  if (st = platform::RandomFill(tag); !st) return st.error();
  fs::path temp = path.parent_path() / platform::PathFromUtf8(tempPrefix(path) + coding::HexEncode(tag) + ".tmp");
  auto f = platform::File::Create(temp, 0600);
  if (!f) return f.error();
  core->f = std::move(*f);
  core->staged = true;
  core->stagedPath = temp;
  core->finalPath = path;
  if (auto claimed = core->f.TryClaim(); !claimed) return claimed.error();
  core->h = h;
  core->frischErzeugt = true;
  core->catalog.setDataEnd(dataStart);
  core->indexOnDisk = false;
  if (st = core->writeHeader(); !st) return st.error();
  if (st = core->writeIndex(); !st) return st.error();
  if (st = core->f.Truncate(dataStart); !st) return st.error();
  if (st = core->f.Sync(); !st) return st.error();

  Created c;
  c.vault = std::make_unique<VaultImpl>(std::move(core));
  c.recoveryKey = std::move(recovery);
  return c;
}

Result<platform::File> Claim(const fs::path& path) {
  for (int tries = 0;; ++tries) {
    auto f = platform::File::OpenReadWriteOrRead(path);
    if (!f) return f.error();
    auto got = f->TryClaim();
    if (!got) return got.error();
    if (!*got) return ErrBusy;
    // A container put in place by a rename between the open and the claim
    // is a new file at the path: claim that one instead of the old.
    auto mine = f->ID();
    auto now = fileIDOf(path);
    if (!mine || !now || *mine == *now || tries >= 5) return std::move(*f);
  }
}

Result<std::unique_ptr<Vault>> Open(const fs::path& path, std::string_view secret, bool applyFailAction) {
  auto f = Claim(path);
  if (!f) return f.error();
  return OpenClaimed(*f, secret, applyFailAction);
}

Result<std::unique_ptr<Vault>> OpenClaimed(platform::File& claimed, std::string_view secret, bool applyFailAction) {
  platform::File& f = claimed;
  std::uint8_t block[headerSize];
  auto n = f.ReadAt(0, block, sizeof block);
  if (!n) return n.error();
  if (*n < headerSize) return ErrNotContainer;
  auto parsed = parseHeader(ByteView(block, headerSize));
  if (!parsed) return parsed.error();
  header h = *parsed;

  // The limit is checked before anything is derived: refusing costs nothing.
  if (h.FailMax > 0 && h.FailCount >= h.FailMax && h.FailAction != FailActionLock) return ErrLocked;
  if (Status st = checkKdf(h); !st) return st.error();

  auto vk = unlockWith(h, strovo::AsBytes(secret));
  if (!vk) return vk.error();
  if (!*vk) {
    platform::Secret norm = normalizeRecovery(secret);
    if (norm.str() != secret) {
      vk = unlockWith(h, norm.view());
      if (!vk) return vk.error();
    }
  }

  if (!*vk) {
    // The header is read again and only the counter (and the slots the
    // limit clears) written back: whatever else is in the block stays as
    // it is on disk now, never as it was when this attempt began.
    auto again = f.ReadAt(0, block, sizeof block);
    std::optional<header> now;
    if (again && *again == headerSize) {
      if (auto p = parseHeader(ByteView(block, headerSize))) now = *p;
    }
    header& d = now ? *now : h;
    // Saturates instead of wrapping round to 0, which would lift the limit.
    if (d.FailCount != std::numeric_limits<std::uint32_t>::max()) d.FailCount += 1;
    bool atLimit = d.FailMax > 0 && d.FailCount >= d.FailMax;
    bool clear = applyFailAction && atLimit;
    if (clear) {
      if (d.FailAction == FailActionLock) {
        d.Slots[0] = keyslot{};
      } else {
        for (keyslot& s : d.Slots) s = keyslot{};
      }
    }
    // A medium that cannot be written keeps its counter; that is accepted.
    // So does a header that can no longer be read: nothing is written over it.
    if (now) {
      Status st = writeFailCount(f, d.FailCount);
      if (st && clear) {
        Bytes m = d.marshal();
        st = f.WriteAt(slotOffset, m.data() + slotOffset, slotSize * slotCount);
      }
      if (st) (void)f.Sync();
    }
    if (d.FailAction == FailActionLock && atLimit) return ErrRecoveryOnly;
    return ErrWrongSecret;
  }

  auto core = std::make_shared<Core>();
  core->h = h;
  core->setKey(**vk);
  SecureWipe((*vk)->data(), (*vk)->size());
  if (h.FailCount != 0) {
    core->h.FailCount = 0;
    if (writeFailCount(f, 0)) (void)f.Sync();
  }
  auto size = f.Size();
  if (!size) return size.error();
  core->catalog.setDataEnd(std::max<std::int64_t>(*size, dataStart));
  core->frischErzeugt = false;
  core->f = std::move(f);
  if (Status st = core->readIndex(); !st) {
    claimed = std::move(core->f);  // the caller keeps its claim
    return st.error();
  }
  return std::unique_ptr<Vault>(std::make_unique<VaultImpl>(std::move(core)));
}

bool FitsNewIndex(const std::vector<PlannedEntry>& planned) {
  if (planned.empty()) return true;
  // The records as the adds will write them: IDs and nonce prefixes have
  // fixed widths, offsets follow from the sizes, the time from the clock.
  Entry e;
  e.ID.assign(32, '0');
  e.Nonce.assign(8, '0');
  e.Modified = static_cast<std::int64_t>(std::time(nullptr));
  e.Offset = dataStart;
  std::size_t len = 1;  // the brackets, with one comma fewer than records
  for (const PlannedEntry& p : planned) {
    e.Name = p.name;
    e.Size = p.size;
    len += encodeRecord(e).size() + 1;
    if (!indexFits(len)) return false;
    e.Offset += p.size + static_cast<std::int64_t>(tagSize * chunkCount(p.size));
  }
  return indexFits(len);
}

// ---- a Source over a file --------------------------------------------------

namespace {
class FileSource final : public Source {
 public:
  FileSource(platform::File f, std::int64_t knownSize) : f_(std::move(f)), knownSize_(knownSize) {}
  Result<std::size_t> Read(std::uint8_t* buf, std::size_t len) override {
    if (atEnd_ || len == 0) return std::size_t{0};
    if (knownSize_ < 0) {
      auto n = f_.ReadAt(pos_, buf, len);
      if (!n) return n.error();
      pos_ += static_cast<std::int64_t>(*n);
      // ReadAt comes back short only at the end of the file: no need to
      // ask the system once more to hear it.
      if (*n < len) atEnd_ = true;
      return *n;
    }
    // One read per call. A short one that reaches the length the file was
    // seen with is its end, as far as a read now can tell: asking once more
    // only to hear "nothing" costs a call per small file. One that stops
    // before that length (the file shrank meanwhile) is followed by more
    // reads until one gives nothing; a file that grew is read on as long
    // as reads come back full.
    auto n = f_.ReadSome(pos_, buf, len);
    if (!n) return n.error();
    pos_ += static_cast<std::int64_t>(*n);
    if (*n == 0 || (*n < len && pos_ >= knownSize_)) atEnd_ = true;
    return *n;
  }

 private:
  platform::File f_;
  std::int64_t knownSize_;
  std::int64_t pos_ = 0;
  bool atEnd_ = false;
};
}  // namespace

Result<std::unique_ptr<Source>> OpenFileSource(const fs::path& path) {
  auto f = platform::File::OpenRead(path);
  if (!f) return f.error();
  return FileSourceOf(std::move(*f));
}

std::unique_ptr<Source> FileSourceOf(platform::File f, std::int64_t knownSize) {
  return std::make_unique<FileSource>(std::move(f), knownSize);
}

}  // namespace vault
