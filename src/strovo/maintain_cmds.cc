// verify and compact: checking every stored byte of a container, and giving
// back the space of deleted files.
#include <memory>
#include <string>

#include "common/format.h"
#include "strovo/cmd_util.h"
#include "strovo/commands.h"
#include "strovo/progress.h"
#include "vault/vault.h"

namespace strovo {

namespace {

// The index authenticates when the container opens; every chunk of every
// live entry is read and authenticated here.
Status verifyAll(vault::Vault& v) {
  auto entries = v.List();
  std::int64_t total = 0;
  for (const auto& e : entries) total += e.Size;
  Progress progress("Pr\u00fcfen", total);
  std::unique_ptr<std::uint8_t[]> buf = std::make_unique_for_overwrite<std::uint8_t[]>(1 << 20);
  std::int64_t checked = 0, damaged = 0, bytes = 0;
  std::int64_t base = 0;
  for (const auto& e : entries) {
    std::int64_t got = 0;
    Status st;
    auto r = v.Reader(e.ID);
    // An entry whose reader cannot be opened counts as damaged, with got left at 0, and the run
    // goes on to the next entry.
    if (!r.ok()) {
      st = r.error();
    } else {
      for (;;) {
        auto n = r->stream->Read(buf.get(), 1 << 20);
        if (!n.ok()) {
          st = n.error();
          break;
        }
        if (*n == 0) break;
        got += static_cast<std::int64_t>(*n);
        progress.Set(base + got);
      }
      // A stream that ends early without an error is damage too: 90 bytes read for a listed size
      // of 100 gives ErrCorrupt.
      if (st.ok() && got != e.Size) st = vault::ErrCorrupt;
    }
    // Moves on by the listed size, not by got, so the progress stays aligned after a damaged
    // entry: if the first of two entries (100 and 50 bytes) breaks off at 30, the second still
    // starts at 100.
    base += e.Size;
    ++checked;
    bytes += got;
    if (!st.ok()) {
      ++damaged;
      progress.Clear();
      Print("besch\u00e4digt: %s (%s)\n", {e.Name, st.error().message()});
    }
  }
  progress.End();
  if (damaged == 0) {
    Print("Gepr\u00fcft: %d Dateien, %d Byte \u2014 alles in Ordnung.\n", {checked, bytes});
    return Status::Ok();
  }
  Print("Gepr\u00fcft: %d Dateien, davon %d besch\u00e4digt.\n", {checked, damaged});
  return vault::ErrCorrupt;
}

}  // namespace

Status cmdVerify(const Args& args) {
  if (args.size() < 2) usage();
  // false keeps a wrong password from clearing key slots, as in openContainer.
  auto v = vault::Open(ToPath(args[0]), args[1], false);
  if (!v.ok()) return v.error();
  Status st = verifyAll(**v);
  (void)(*v)->Close();
  return st;
}

Status cmdCompact(const Args& args) {
  if (args.size() < 2) usage();
  auto v = vault::Open(ToPath(args[0]), args[1], false);
  if (!v.ok()) return v.error();
  auto c = (*v)->BeginCompact();
  if (!c.ok()) return c.error();
  Progress progress("Speicher freigeben", (*c)->Planned());
  for (;;) {
    auto more = (*c)->Step();
    if (!more.ok()) {
      progress.End();
      return more.error();
    }
    if (!*more) break;
    // Planned() is asked again after each step, so the total follows a plan that changes on the
    // way.
    progress.SetTotal((*c)->Planned());
    progress.Set((*c)->Copied());
  }
  progress.End();
  // Read before the reset below destroys the compaction object that holds the figure.
  std::int64_t freed = (*c)->Freed();
  c->reset();
  // Unlike in cmdVerify, a failed Close ends the command with its error, before any success line
  // is printed.
  if (Status st = (*v)->Close(); !st.ok()) return st;
  Print("Freigegeben: %d Byte\n", {freed});
  return Status::Ok();
}

}  // namespace strovo
