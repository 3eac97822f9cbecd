// Unlocking: the failed-attempt counter and its two actions, the secrets
// that open a container, the company-key slot, read-only containers and
// password change.
#include <gtest/gtest.h>

#include <regex>

#include "helpers.h"
#include "vault/internal.h"

namespace vault_test {
namespace {

using strovo::ErrorDef;

// What an Open call is expected to give; nullptr = success.
struct Step {
  const char* secret;  // "pw", "wrong", "rec" (as returned), "rec-lower"
  // Handed to Open as its third argument. With true, a wrong secret that reaches the limit also
  // clears slots; with false it is counted and reported, but the slots stay, as the two "tool"
  // sequences show.
  bool unlockView;     // applyFailAction
  const ErrorDef* want;
  // Read back from the file with Peek after the handle is gone. A wrong secret adds one, a success
  // sets it to 0, and an ErrLocked refusal leaves it as it was.
  std::uint32_t countAfter;
};

// One container taken through its steps in order. The counter and any cleared slots carry over
// from step to step, so inserting or reordering steps changes what the later ones must expect.
struct Sequence {
  const char* name;
  // Passing 0 to Create selects the default limit of 10, as the last sequence shows, so a stored
  // limit of 0 can only be had by patching the file.
  std::int64_t failMax;       // as passed to Create; -1 = patched to 0 in the file
  std::uint8_t failAction;
  std::vector<Step> steps;
  int clearedSlotsAtEnd;      // 0, 1 (slot 0) or 4
};

using vault::ErrLocked;
using vault::ErrRecoveryOnly;
using vault::ErrWrongSecret;

// The two actions differ at the limit. Erase reports the last wrong secret as ErrWrongSecret and
// then refuses every secret with ErrLocked, without counting. Lock reports ErrRecoveryOnly at once
// and goes on counting. In "lock, unlock program" the third failure clears slot 0, so the right
// password fails too and brings the count to 4; the recovery key resets it to 0, but the password
// slot stays empty, hence ErrWrongSecret with count 1 at the end.
const Sequence kSequences[] = {
    {"erase, unlock program", 3, vault::FailActionErase,
     {{"wrong", true, &ErrWrongSecret, 1},
      {"wrong", true, &ErrWrongSecret, 2},
      {"wrong", true, &ErrWrongSecret, 3},
      {"pw", true, &ErrLocked, 3},
      {"rec", false, &ErrLocked, 3}},
     4},
    {"lock, unlock program", 3, vault::FailActionLock,
     {{"wrong", true, &ErrWrongSecret, 1},
      {"pw", true, nullptr, 0},
      {"wrong", true, &ErrWrongSecret, 1},
      {"wrong", true, &ErrWrongSecret, 2},
      {"wrong", true, &ErrRecoveryOnly, 3},
      {"pw", true, &ErrRecoveryOnly, 4},
      {"rec-lower", true, nullptr, 0},
      {"pw", true, &ErrWrongSecret, 1}},
     1},
    {"erase, tool", 3, vault::FailActionErase,
     {{"wrong", false, &ErrWrongSecret, 1},
      {"wrong", false, &ErrWrongSecret, 2},
      {"wrong", false, &ErrWrongSecret, 3},
      {"pw", false, &ErrLocked, 3},
      {"pw", true, &ErrLocked, 3}},
     0},
    {"lock, tool", 3, vault::FailActionLock,
     {{"wrong", false, &ErrWrongSecret, 1},
      {"wrong", false, &ErrWrongSecret, 2},
      {"wrong", false, &ErrRecoveryOnly, 3},
      {"wrong", false, &ErrRecoveryOnly, 4},
      {"pw", false, nullptr, 0}},
     0},
    {"tool failures count toward the unlock program's limit", 2, vault::FailActionLock,
     {{"wrong", false, &ErrWrongSecret, 1},
      {"wrong", true, &ErrRecoveryOnly, 2},
      {"pw", false, &ErrRecoveryOnly, 3},
      {"rec", false, nullptr, 0}},
     1},
    {"unknown action behaves as erase", 2, 7,
     {{"wrong", true, &ErrWrongSecret, 1},
      {"wrong", true, &ErrWrongSecret, 2},
      {"rec", true, &ErrLocked, 2}},
     4},
    {"limit 0", -1, vault::FailActionErase,
     {{"wrong", true, &ErrWrongSecret, 1},
      {"wrong", true, &ErrWrongSecret, 2},
      {"wrong", true, &ErrWrongSecret, 3},
      {"wrong", true, &ErrWrongSecret, 4},
      {"pw", true, nullptr, 0}},
     0},
    {"default limit of 10", 0, vault::FailActionErase,
     {{"wrong", true, &ErrWrongSecret, 1}, {"wrong", true, &ErrWrongSecret, 2},
      {"wrong", true, &ErrWrongSecret, 3}, {"wrong", true, &ErrWrongSecret, 4},
      {"wrong", true, &ErrWrongSecret, 5}, {"wrong", true, &ErrWrongSecret, 6},
      {"wrong", true, &ErrWrongSecret, 7}, {"wrong", true, &ErrWrongSecret, 8},
      {"wrong", true, &ErrWrongSecret, 9}, {"wrong", true, &ErrWrongSecret, 10},
      {"pw", true, &ErrLocked, 10}},
     4},
};

class UnlockTest : public ScratchTest {};

TEST_F(UnlockTest, AttemptCounterStateTable) {
  for (const Sequence& seq : kSequences) {
    SCOPED_TRACE(seq.name);
    fs::path p = path("c.strovo");
    auto opts = smallOpts();
    // The 5 only gets the container created; the patch below replaces it with 0 before the first
    // Open.
    opts.FailMax = seq.failMax < 0 ? 5 : seq.failMax;
    opts.FailAction = seq.failAction;
    auto c = vault::Create(p, "pw", opts);
    ASSERT_TRUE(c.ok());
    std::string rec(c->recoveryKey.str());
    ASSERT_TRUE(c->vault->Close().ok());
    // FailMax is the big-endian word at offset 68. The "limit 0" sequence ends by opening with the
    // password, which also shows that changing this field does not invalidate the slots.
    if (seq.failMax < 0) patch(p, 68, u32be(0));
    // The slot table is four slots of 64 bytes from offset 128. This copy is needed later to tell
    // a slot that was cleared from one that was never filled.
    Bytes slotsBefore = readFile(p).substr(128, 256);

    for (std::size_t i = 0; i < seq.steps.size(); ++i) {
      const Step& s = seq.steps[i];
      SCOPED_TRACE("step " + std::to_string(i) + " " + s.secret);
      std::string secret = s.secret;
      if (secret == "rec") secret = rec;
      if (secret == "rec-lower") {
        secret.clear();
        // The key consists of ASCII letters, digits and hyphens, so lowering it byte by byte is
        // enough. The cast keeps std::tolower within its defined argument range even where char is
        // signed.
        for (char ch : rec) secret += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      }
      auto v = vault::Open(p, secret, s.unlockView);
      if (s.want == nullptr) {
        EXPECT_TRUE(v.ok()) << v.error().message();
      } else {
        // Must be an ASSERT: the lines below read v.error(), which has meaning only after a
        // failure.
        ASSERT_FALSE(v.ok());
        EXPECT_TRUE(v.error().is(*s.want)) << v.error().message();
        EXPECT_EQ(v.error().message(), s.want->message);
      }
      v = strovo::Error("released");  // closes the handle before peeking
      EXPECT_EQ(vault::Peek(p).failCount, s.countAfter);
    }

    Bytes slots = readFile(p).substr(128, 256);
    Bytes zeroSlot(64, 0);
    int cleared = 0;
    for (int i = 0; i < 4; ++i) {
      bool wasUsed = slotsBefore.substr(64 * i, 64) != zeroSlot;
      bool isEmpty = slots.substr(64 * i, 64) == zeroSlot;
      if (wasUsed && isEmpty) ++cleared;
    }
    // The loop counts only slots that went from used to zero. Erasing everything therefore shows
    // as 2, not 4, and the comparison with 256 zero bytes below covers the unused slots as well.
    int want = seq.clearedSlotsAtEnd == 4 ? 2 : seq.clearedSlotsAtEnd;  // two slots are in use
    EXPECT_EQ(cleared, want);
    if (seq.clearedSlotsAtEnd == 4) {
      EXPECT_EQ(slots, Bytes(256, 0)) << "all four slots zero";
    }
    fs::remove(p);
  }
}

// The limit check comes before anything else: a locked container whose key
// derivation could not even run still reports ErrLocked.
TEST_F(UnlockTest, LockedIsRefusedBeforeAnyDerivation) {
  fs::path p = path("c.strovo");
  auto opts = smallOpts();
  opts.FailMax = 1;
  ASSERT_TRUE(vault::Create(p, "pw", opts).ok());
  patch(p, 64, u32be(1));                // FailCount at the limit
  // Argon2 counts memory in KiB, so 2^32 - 1 is just under 2^42 bytes. ErrLocked from this file
  // thus shows that the counter was looked at before the derivation was tried.
  patch(p, 72, u32be(0xFFFFFFFF));       // about 4 TiB of Argon2 memory
  auto v = vault::Open(p, "pw", true);
  ASSERT_FALSE(v.ok());
  EXPECT_TRUE(v.error().is(vault::ErrLocked));
}

// Starts at the largest 32-bit value and fails once more. A wrap to 0 would put the container back
// below its limit and hand out a new set of attempts.
TEST_F(UnlockTest, CounterSaturatesInsteadOfWrapping) {
  fs::path p = path("c.strovo");
  auto opts = smallOpts();
  // The lock action is needed here: with erase, a container at its limit is refused without
  // counting, so the increment under test would not be reached.
  opts.FailAction = vault::FailActionLock;
  ASSERT_TRUE(vault::Create(p, "pw", opts).ok());
  patch(p, 64, u32be(0xFFFFFFFF));
  auto v = vault::Open(p, "wrong", false);
  EXPECT_TRUE(v.error().is(vault::ErrRecoveryOnly));
  EXPECT_EQ(vault::Peek(p).failCount, 0xFFFFFFFFu);
}

TEST_F(UnlockTest, SecretsThatOpen) {
  fs::path p = path("c.strovo");
  auto opts = smallOpts();
  opts.CompanyKey = "Firma-Straße 7";
  auto c = vault::Create(p, "Pass wort ", opts);
  ASSERT_TRUE(c.ok());
  const std::string rec(c->recoveryKey.str());
  ASSERT_TRUE(c->vault->Close().ok());

  // Two spellings of the recovery key that must still open: all lower case, and the 32 characters
  // without their seven hyphens.
  std::string lower, bare;
  for (char ch : rec) {
    lower += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (ch != '-') bare += ch;
  }
  std::string spaced = rec;  // spaces instead of hyphens between groups
  for (char& ch : spaced)
    if (ch == '-') ch = ' ';

  struct Case {
    std::string secret;
    bool opens;
  };
  // The password must match byte for byte, including its trailing space. The recovery and company
  // keys are normalized first: white space at both ends goes, hyphens go, letters become upper
  // case. White space inside stays, which is why the spaced form fails. The key has 39 characters,
  // so substr(0, 38) lacks just the last one.
  const Case cases[] = {
      {"Pass wort ", true},
      {"Pass wort", false},  // a password is taken unchanged
      {"pass wort ", false},
      {rec, true},
      {lower, true},
      {bare, true},
      {"  \t" + rec + "\n", true},
      {"\u00a0\u3000" + lower + "\u2003", true},  // Unicode white space
      {"-" + bare.substr(0, 10) + "--" + bare.substr(10) + "-", true},
      {spaced, false},
      {rec.substr(0, 38), false},
      {"Firma-Straße 7", true},
      {"firmastraße 7", true},
      {" FIRMA-STRAßE 7 ", true},
      {"firma-straße 7", true},
      {"FIRMASTRAßE 7", true},
      {"FIRMASTRASSE 7", false},  // ß is not expanded to SS
      {"Firma Straße 7", false},  // the hyphen is dropped, not read as a space
      {"FirmaStraße7", false},
      {"", false},
  };
  // Every rejected secret is counted and every accepted one resets the counter. The longest run of
  // rejections is the four at the end; a run that reached the container's limit would change what
  // the following cases report, so mind the order when adding some.
  for (const Case& cs : cases) {
    SCOPED_TRACE("secret '" + cs.secret + "'");
    auto v = vault::Open(p, cs.secret, false);
    EXPECT_EQ(v.ok(), cs.opens);
    if (!v.ok()) {
      EXPECT_TRUE(v.error().is(vault::ErrWrongSecret));
    }
  }
}

TEST_F(UnlockTest, RecoveryKeyText) {
  auto c = vault::Create(path("c.strovo"), "pw", smallOpts());
  ASSERT_TRUE(c.ok());
  // Eight groups of four characters and seven hyphens: 32 + 7 = 39. Normalizing drops the hyphens
  // and leaves 32.
  EXPECT_EQ(c->recoveryKey.size(), 39u);
  const std::string key(c->recoveryKey.str());
  EXPECT_TRUE(std::regex_match(key, std::regex("([A-Z2-7]{4}-){7}[A-Z2-7]{4}"))) << key;
  EXPECT_EQ(vault::normalizeRecovery(key).size(), 32u);
}

TEST_F(UnlockTest, CompanyKeySlot) {
  fs::path p = path("c.strovo");
  auto c = vault::Create(p, "pw", smallOpts());
  ASSERT_TRUE(c.ok());
  auto& v = *c->vault;
  EXPECT_FALSE(v.HasCompanyKey());
  ASSERT_TRUE(v.SetCompanyKey("boss-key").ok());
  EXPECT_TRUE(v.HasCompanyKey());
  // A key that is nothing but white space and hyphens would seal the slot
  // under the empty text; it is refused and the slot stays as it was.
  auto bad = v.SetCompanyKey(" - ");
  EXPECT_FALSE(bad.ok());
  EXPECT_TRUE(v.HasCompanyKey());
  ASSERT_TRUE(v.Close().ok());
  // Both spellings normalize to BOSSKEY. The returned handle is a temporary and is gone at the end
  // of the statement, before the next Open.
  EXPECT_TRUE(vault::Open(p, "BOSSKEY", false).ok());
  EXPECT_FALSE(vault::Open(p, "", false).ok());

  auto w = vault::Open(p, "pw", false);
  ASSERT_TRUE(w.ok());
  EXPECT_TRUE((*w)->HasCompanyKey());
  // A truly empty text removes the company key, whereas " - ", which only normalizes to empty, is
  // refused above.
  ASSERT_TRUE((*w)->SetCompanyKey("").ok());
  EXPECT_FALSE((*w)->HasCompanyKey());
  ASSERT_TRUE((*w)->Close().ok());
  // The company key sits in slot 2, at 128 + 2 * 64 = 256. Removing it must zero the slot in the
  // file, not just change what HasCompanyKey says.
  EXPECT_EQ(readFile(p).substr(128 + 128, 64), Bytes(64, 0));
  auto old = vault::Open(p, "boss-key", false);
  EXPECT_TRUE(old.error().is(vault::ErrWrongSecret));

  auto opts = smallOpts();
  // Tab, hyphen and ideographic space normalize to nothing, so Create has to refuse this key just
  // as SetCompanyKey does.
  opts.CompanyKey = "\t-\u3000";
  auto empty = vault::Create(path("d.strovo"), "pw", opts);
  EXPECT_FALSE(empty.ok());
  EXPECT_FALSE(fs::exists(path("d.strovo"))) << "nothing written";
}

TEST_F(UnlockTest, ReadOnlyContainer) {
  fs::path p = path("c.strovo");
  auto opts = smallOpts();
  opts.ReadOnly = true;
  auto c = vault::Create(p, "pw", opts);
  ASSERT_TRUE(c.ok());
  auto& fresh = *c->vault;
  EXPECT_TRUE(fresh.ReadOnly());
  // The flag describes the container, schreibbar the handle. The handle from Create may still
  // write, so that a read-only container can be filled; handles from a later Open may not.
  EXPECT_TRUE(fresh.schreibbar());
  StringSource src("content");
  auto e = fresh.Add("a", src);
  ASSERT_TRUE(e.ok());
  ASSERT_TRUE(fresh.Close().ok());

  auto v = vault::Open(p, "pw", false);
  ASSERT_TRUE(v.ok());
  EXPECT_TRUE((*v)->ReadOnly());
  EXPECT_FALSE((*v)->schreibbar());
  StringSource src2("more");
  EXPECT_TRUE((*v)->Add("b", src2).error().is(vault::ErrReadOnly));
  EXPECT_TRUE((*v)->BeginAdd("b").error().is(vault::ErrReadOnly));
  EXPECT_TRUE((*v)->Delete(e->ID).error().is(vault::ErrReadOnly));
  EXPECT_EQ(*readAll(**v, e->ID), "content");
  // Changing secrets is allowed despite the flag, while adding and deleting entries is not. The
  // reopening below proves that both changes reached the file.
  EXPECT_TRUE((*v)->ChangePassword("neu").ok());
  EXPECT_TRUE((*v)->SetCompanyKey("firma").ok());
  ASSERT_TRUE((*v)->Close().ok());
  EXPECT_TRUE(vault::Open(p, "neu", false).ok());
  EXPECT_TRUE(vault::Open(p, "FIRMA", false).ok());
}

TEST_F(UnlockTest, ChangePassword) {
  fs::path p = path("c.strovo");
  auto c = vault::Create(p, "alt", smallOpts());
  ASSERT_TRUE(c.ok());
  std::string rec(c->recoveryKey.str());
  std::string uuid = c->vault->StickUUID();
  ASSERT_TRUE(c->vault->Close().ok());
  Bytes before = readFile(p);

  auto v = vault::Open(p, "alt", false);
  ASSERT_TRUE(v.ok());
  ASSERT_TRUE((*v)->ChangePassword("neu").ok());
  ASSERT_TRUE((*v)->Close().ok());
  Bytes after = readFile(p);
  EXPECT_EQ(before.substr(0, 128), after.substr(0, 128)) << "salt, parameters and counter unchanged";
  // Slot 0 ends at byte 192. The 256 bytes from there take in slots 1 to 3 and the 64 bytes after
  // the table.
  EXPECT_EQ(before.substr(192, 256), after.substr(192, 256)) << "other slots unchanged";
  EXPECT_NE(before.substr(128, 64), after.substr(128, 64));

  EXPECT_TRUE(vault::Open(p, "alt", false).error().is(vault::ErrWrongSecret));
  EXPECT_TRUE(vault::Open(p, "neu", false).ok());
  // The recovery key has its own slot, which the password change left alone, so it must still open
  // the same container.
  auto r = vault::Open(p, rec, false);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)->StickUUID(), uuid);
  EXPECT_EQ(vault::Peek(p).uuid, uuid);
}

// Every header field that the slots' additional data covers makes every
// secret fail, and the failure is counted.
TEST_F(UnlockTest, BoundHeaderFieldsMakeEverySecretFail) {
  struct Case {
    const char* name;
    std::int64_t off;
    int bit;
  };
  // Offset and bit of one flip per field. Words are big-endian: byte 74 is the third of the memory
  // word at 72, so the flip shifts the cost by at most 32 MiB and the derivation can still run.
  // The salt fills bytes 16 to 47, and 16 + 31 is its last byte.
  const Case cases[] = {
      {"read-only flag", 79, 0}, {"other flag bit", 78, 6}, {"salt", 16 + 31, 2},
      {"stick UUID", 48, 7},     {"time cost", 15, 1},      {"memory", 74, 0},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    fs::path p = path("c.strovo");
    auto c = vault::Create(p, "pw", smallOpts());
    ASSERT_TRUE(c.ok());
    std::string rec(c->recoveryKey.str());
    // Destroying the vault releases the file before its bytes are changed underneath.
    c->vault.reset();
    flipBit(p, cs.off, cs.bit);
    EXPECT_TRUE(vault::Open(p, "pw", false).error().is(vault::ErrWrongSecret));
    EXPECT_TRUE(vault::Open(p, rec, false).error().is(vault::ErrWrongSecret));
    // Both failures are recorded in the header itself, so the counter cannot be one of the bound
    // fields; otherwise the first failure would spoil the slots for good.
    EXPECT_EQ(vault::Peek(p).failCount, 2u);
    // The same flip again restores the byte. The password then opens and resets the counter, so
    // the failures above came from the flipped bit alone.
    flipBit(p, cs.off, cs.bit);
    EXPECT_TRUE(vault::Open(p, "pw", false).ok());
    EXPECT_EQ(vault::Peek(p).failCount, 0u);
  }
}

TEST_F(UnlockTest, ClosedHandleRefusesWork) {
  auto c = vault::Create(path("c.strovo"), "pw", smallOpts());
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c->vault->Close().ok());
  // Closing twice is allowed and succeeds; other work on the closed handle must return an error.
  EXPECT_TRUE(c->vault->Close().ok());
  StringSource src("x");
  EXPECT_FALSE(c->vault->Add("a", src).ok());
  EXPECT_FALSE(c->vault->ChangePassword("x").ok());
  EXPECT_FALSE(c->vault->Delete("x").ok());
}

TEST(RecoveryText, NormalizeAndFormat) {
  struct Case {
    std::string in, normalized;
  };
  const Case cases[] = {
      {"abcd-efgh", "ABCDEFGH"},
      {" \t\r\nab-cd\v\f ", "ABCD"},
      {"\u0085\u00a0\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000x\u3000", "X"},
      {"\u200bx", "\u200bX"},  // zero-width space is not white space
      {"a b", "A B"},
      // Each code point by its simple mapping: one code point to one.
      {"straße", "STRAßE"},
      {"ǆemal ǉ ǅ", "ǄEMAL Ǉ Ǆ"},
      {"ŉ", "ŉ"},
      {"ﬀ", "ﬀ"},
      {"ı i", "I I"},
      {"ᾳ ᾀ", "ᾼ ᾈ"},
      {"ÿàéîõü ąčęłńśźż", "ŸÀÉÎÕÜ ĄČĘŁŃŚŹŻ"},
      {"αβγ ΐ ς", "ΑΒΓ ΐ Σ"},
      {"жёлтый", "ЖЁЛТЫЙ"},
      {"ﬁ", "ﬁ"},
      {"\xff-a", "\xef\xbf\xbd" "A"},  // an invalid byte becomes U+FFFD
  };
  for (const Case& c : cases) EXPECT_EQ(vault::normalizeRecovery(c.in).str(), c.normalized) << c.in;

  // A hyphen goes in at every fourth byte, but only between characters, so twelve letters get two
  // and none at the end.
  EXPECT_EQ(vault::formatRecovery("ABCDEFGHIJKL").str(), "ABCD-EFGH-IJKL");
  EXPECT_EQ(vault::formatRecovery("ABC").str(), "ABC");
  EXPECT_EQ(vault::formatRecovery("").str(), "");
  EXPECT_EQ(vault::formatRecovery("ABCDE").str(), "ABCD-E");
  // A character that starts at byte 3 and covers byte 4 gets no hyphen.
  EXPECT_EQ(vault::formatRecovery("ABCäEFGH").str(), "ABCäEFG-H");
  // Six bytes are 48 bits, which take ten characters of 5 bits with the last two bits zero. No "="
  // padding is appended.
  EXPECT_EQ(vault::base32Encode(strovo::AsBytes(std::string_view("foobar"))).str(), "MZXW6YTBOI");
}

}  // namespace
}  // namespace vault_test
