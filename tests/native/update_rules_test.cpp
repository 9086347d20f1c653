// The self-updater's rules without a server: version comparison, the release date as the
// check answers it, the URL rule, minisign signatures and the unpacking of packages.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "standin/minisign_signer.h"
#include "standin/tarball.h"
#include "update/install.h"
#include "update/minisign.h"
#include "update/package_list.h"
#include "update/unpack.h"
#include "update/updater.h"
#include "update/version.h"
#include "update_fixture.h"

namespace fs = std::filesystem;
using namespace tallow::update;
using standin::TarEntry;
using tallow::Status;

// Blanks around the text are dropped and everything from the first "-" or "+" on is cut off. A
// part that is not a number counts as 0 but keeps its place, so "v2.5" reads as {0, 5} and "2..5"
// as {2, 0, 5}. The largest part kept is 2^64 - 1; one more no longer fits and reads as 0, while
// the part after it still counts.
TEST(UpdateVersion, ParseKeepsTheNumbersBeforeAnySuffix) {
  struct Case {
    const char* text;
    std::vector<uint64_t> want;
  } cases[] = {
      {"2.4.1", {2, 4, 1}},
      {"  2.4.1\n", {2, 4, 1}},
      {"2.4.1-beta.2", {2, 4, 1}},
      {"2.4.1+build.7", {2, 4, 1}},
      {"2.4", {2, 4}},
      {"", {0}},
      {"7", {7}},
      {"v2.5", {0, 5}},
      {"2..5", {2, 0, 5}},
      {"2.x.1", {2, 0, 1}},
      {"18446744073709551615", {18446744073709551615ull}},
      {"18446744073709551616.1", {0, 1}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_version(c.text), c.want) << c.text;
}

// Parts compare as numbers, not as text, so 2.9 is below 2.10. The order is strict: "2.4" and
// "2.4.0" are equal, and neither is below the other. Suffixes play no role, which makes 2.4.1 and
// 2.4.1-rc1 equal too. A leading "v" costs the first number: "v2.5" is {0, 5}, so 2.4.1 is not
// below it.
TEST(UpdateVersion, BelowComparesPositionByPositionWithMissingPartsAsZero) {
  struct Case {
    const char* a;
    const char* b;
    bool below;
  } cases[] = {
      {"2.4.1", "2.5", true},  {"2.4.1", "2.4.1-rc1", false}, {"2.4.1", "2.4.1+7", false},
      {"2.4.1", "2.4", false}, {"2.4.1", "v2.5", false},      {"2.4", "2.4.0", false},
      {"2.4.0", "2.4", false}, {"2.4.1", "2.4.1.1", true},    {"2.9", "2.10", true},
      {"2.10", "2.9", false},  {"2.4.1", "", false},          {"", "0.0.1", true},
      {"2.4.1", "3", true},    {"10.0", "9.99.99", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(version_below(c.a, c.b), c.below) << c.a << " below " << c.b;
}

// The rendered form has no leading zero on the hour, at least one digit of fraction, and an offset
// that carries seconds. Zeros at the end of the fraction go, so ".120" becomes ".12" and no
// fraction becomes ".0". Nine digits of fraction are the most accepted. An offset is required,
// days are checked against the calendar (29 February passes in 2024, not in 2026), and text after
// the date refuses it.
TEST(UpdateVersion, ReleaseDatesRenderWithOffsetSecondsAndAFraction) {
  struct Case {
    const char* text;
    const char* want;  // nullptr: not a date
  } cases[] = {
      {"2026-12-01T09:30:00.5Z", "2026-12-01 9:30:00.5 +00:00:00"},
      {"2026-12-01T09:30:00Z", "2026-12-01 9:30:00.0 +00:00:00"},
      {"2026-12-01t00:00:07z", "2026-12-01 0:00:07.0 +00:00:00"},
      {"2026-01-02T23:04:05.120+02:00", "2026-01-02 23:04:05.12 +02:00:00"},
      {"2026-01-02T23:04:05.000000001-05:30", "2026-01-02 23:04:05.000000001 -05:30:00"},
      {"2024-02-29T12:00:00+00:00", "2024-02-29 12:00:00.0 +00:00:00"},
      {"2026-02-29T12:00:00Z", nullptr},
      {"2026-12-01T24:00:00Z", nullptr},
      {"2026-12-01T09:30:00", nullptr},
      {"2026-12-01T09:30:00.Z", nullptr},
      {"2026-12-01T09:30:00.1234567891Z", nullptr},
      {"2026-12-01", nullptr},
      {"yesterday", nullptr},
      {"2026-12-01T09:30:00Z trailing", nullptr},
  };
  for (const auto& c : cases) {
    auto d = parse_release_date(c.text);
    // Rows without a date end here, so the dereference further down is reached only after the
    // optional was checked to hold a value.
    if (!c.want) {
      EXPECT_FALSE(d.has_value()) << c.text;
      continue;
    }
    ASSERT_TRUE(d.has_value()) << c.text;
    EXPECT_EQ(render_release_date(*d), c.want) << c.text;
  }
}

TEST(UpdateUrls, HttpsAlwaysAndPlainHttpOnlyToThisMachineWhenAllowed) {
  struct Case {
    const char* url;
    bool strict_ok;    // loopback http not allowed (release builds)
    bool loopback_ok;  // allowed (automation builds, tests)
  } cases[] = {
      {"https://updates.example.com/audio/desktop/updates.json", true, true},
      {"HTTPS://updates.example.com/x", true, true},
      {"http://127.0.0.1:47615/audio/desktop/updates.json", false, true},
      {"http://localhost/x", false, true},
      {"http://[::1]:8080/x", false, true},
      {"http://updates.example.com/x", false, false},
      {"http://127.0.0.1.example.com/x", false, false},
      {"http://example.com@evil.test/x", false, false},
      {"ftp://127.0.0.1/x", false, false},
      {"file:///etc/passwd", false, false},
      {"https:///nohost", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    // The setting is global and outlasts the call, so each row sets it explicitly before each of
    // its two checks instead of relying on what the row before left.
    set_loopback_http_allowed(false);
    EXPECT_EQ(check_update_url(c.url).ok(), c.strict_ok) << c.url;
    set_loopback_http_allowed(true);
    EXPECT_EQ(check_update_url(c.url).ok(), c.loopback_ok) << c.url;
  }
  // With loopback refused, the error can be compared in full. It shows the URL without its query
  // string, so a token carried there does not end up in a message that is shown or logged.
  set_loopback_http_allowed(false);
  auto refused = check_update_url("http://127.0.0.1:1/updates.json?token=secret");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "not an https URL: http://127.0.0.1:1/updates.json");
  // Leaves the setting as the UpdateTest fixture also sets it, before and after each of its tests.
  set_loopback_http_allowed(true);
}

// One key is given in three forms, and each has to yield the same key id and the same public key:
// the base64 deployment setting, the whole key file, and the key line alone.
TEST(UpdateSignature, KeysReadInEveryFormTheSettingMayTake) {
  auto key = standin::generate_signing_key();
  std::string file = standin::public_key_file(key);
  std::string setting = standin::public_key_setting(key);
  // 152 base64 characters stand for 112 to 114 bytes, depending on the padding: the complete key
  // file with its comment line, not just the key.
  EXPECT_EQ(setting.size(), 152u) << "the deployment setting is the key file in base64";
  // The first line of the key file is its comment; what follows the first line break is the key
  // itself.
  std::string key_line = file.substr(file.find('\n') + 1);
  for (const std::string& form : {setting, file, key_line}) {
    auto k = parse_minisign_key(form);
    ASSERT_TRUE(k.ok()) << form << ": " << k.error();
    EXPECT_EQ(k->key_id, key.key_id);
    EXPECT_EQ(k->public_key, key.public_key);
  }
  // Input that is no key gives one and the same message, whatever is wrong with it, and an error
  // result rather than a key with empty fields.
  for (const char* bad : {"", "not a key", "dW50cnVzdGVkIGNvbW1lbnQ6IHgK"}) {
    auto k = parse_minisign_key(bad);
    ASSERT_FALSE(k.ok()) << bad;
    EXPECT_EQ(k.error(), "the public key is not a minisign key");
  }
}

// Three things have to hold together: the key id in the signature is the trusted key's, the
// signature covers the bytes, and the trusted comment is the one that was signed. The rows break
// one of these at a time and expect the message that belongs to it. The prehashed and legacy
// forms, and a signature wrapped in base64, all have to verify.
TEST(UpdateSignature, OnlyTheTrustedKeysSignatureOverTheseBytesAndItsCommentPasses) {
  auto key = standin::generate_signing_key();
  auto other = standin::generate_signing_key();
  auto trusted = *parse_minisign_key(standin::public_key_setting(key));
  const std::string data = "the package bytes\n";
  std::string tampered = data;
  // Flips the lowest bit of the fourth byte, turning the space after "the" into "!". The length
  // stays the same, so only a check of the content can tell the two texts apart.
  tampered[3] ^= 1;

  standin::SignOptions legacy;
  legacy.form = standin::SignatureForm::Legacy;
  standin::SignOptions claims_other_id;
  // Signed with the right key but carrying the other key's id. The expected error is the one about
  // the key, so the id is compared even where the signature itself would match.
  claims_other_id.key_id = other.key_id;
  standin::SignOptions comment_changed;
  comment_changed.signed_comment = "timestamp:1\tfile:other.tar.gz";

  struct Case {
    const char* name;
    std::string signature;
    std::string bytes;
    const char* error;  // nullptr: verified
  } cases[] = {
      {"prehashed", standin::sign_minisign(key, data), data, nullptr},
      {"legacy", standin::sign_minisign(key, data, legacy), data, nullptr},
      {"base64 of the signature", standin::base64(standin::sign_minisign(key, data)), data,
       nullptr},
      {"tampered bytes", standin::sign_minisign(key, data), tampered,
       "the package's signature does not match"},
      {"tampered bytes, legacy", standin::sign_minisign(key, data, legacy), tampered,
       "the package's signature does not match"},
      {"another key", standin::sign_minisign(other, data), data, "signed with key"},
      {"another key id", standin::sign_minisign(key, data, claims_other_id), data,
       "signed with key"},
      {"trusted comment changed", standin::sign_minisign(key, data, comment_changed), data,
       "the signature's trusted comment does not match"},
  };
  for (const auto& c : cases) {
    auto sig = parse_minisign_signature(c.signature);
    ASSERT_TRUE(sig.ok()) << c.name << ": " << sig.error();
    // In memory and from a file, as the download checks it.
    fs::path p = fs::temp_directory_path() / "pkg";
    // Rows share this path. put() truncates the file, so it holds exactly this row's bytes and
    // nothing of the row before.
    updatetest::put(p, c.bytes);
    int fd = open(p.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // Both checks run while the list is built, before the loop body. The descriptor is therefore
    // read once, from its start, and needs no rewind. The in-memory and the file variant have to
    // agree on each row.
    for (Status s :
         {verify_minisign(trusted, *sig, c.bytes), verify_minisign_fd(trusted, *sig, fd)}) {
      if (!c.error) {
        EXPECT_TRUE(s.ok()) << c.name << ": " << s.error();
      } else {
        ASSERT_FALSE(s.ok()) << c.name;
        // Only part of the message is compared, because the key errors contain ids that are
        // generated anew on each run. The complete text is checked after the loop.
        EXPECT_NE(s.error().find(c.error), std::string::npos) << c.name << ": " << s.error();
      }
    }
    close(fd);
  }
  // The message names the signing key first and the trusted key second. Swapping the two would
  // tell the user the wrong key.
  auto wrong = verify_minisign(
      trusted, *parse_minisign_signature(standin::sign_minisign(other, data)), data);
  EXPECT_EQ(wrong.error(), "the package was signed with key " + key_id_hex(other.key_id) +
                               ", not with the trusted key " + key_id_hex(key.key_id));
}

TEST(UpdateSignature, TheTrustedCommentMustNameThePackageFileAndItsVersion) {
  auto key = standin::generate_signing_key();
  auto trusted = *parse_minisign_key(standin::public_key_setting(key));
  const std::string data = "the package bytes\n";
  const std::string file = "tallowmere-2.5.0.tar.gz";
  struct Case {
    const char* name;
    std::string comment;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"this file and version", standin::release_trusted_comment(file, "2.5.0"), nullptr},
      {"fields in another order", "version:2.5.0\tfile:" + file, nullptr},
      {"an older release's package",
       standin::release_trusted_comment("tallowmere-2.4.0.tar.gz", "2.4.0"),
       "the signature is for tallowmere-2.4.0.tar.gz, not tallowmere-2.5.0.tar.gz"},
      {"this file name, an older version", standin::release_trusted_comment(file, "2.4.0"),
       "the signature is for version 2.4.0, not 2.5.0"},
      {"a version that only starts the same", standin::release_trusted_comment(file, "2.5.0.1"),
       "the signature is for version 2.5.0.1, not 2.5.0"},
      {"minisign's default comment: no version", "timestamp:1765700000\tfile:" + file + "\thashed",
       "the signature's trusted comment does not name the package's file and version"},
      {"two versions", standin::release_trusted_comment(file, "2.5.0") + "\tversion:2.4.0",
       "the signature's trusted comment does not name the package's file and version"},
      {"empty", "", "the signature's trusted comment does not name the package's file and version"},
  };
  for (const auto& c : cases) {
    standin::SignOptions o;
    o.trusted_comment = c.comment;
    auto sig = parse_minisign_signature(standin::sign_minisign(key, data, o));
    ASSERT_TRUE(sig.ok()) << c.name << ": " << sig.error();
    // The signature has to verify in every row, whatever its comment says. That way a refusal from
    // check_signed_release below can only come from the comment's content.
    ASSERT_TRUE(verify_minisign(trusted, *sig, data).ok()) << c.name << ": the signature holds";
    Status s = check_signed_release(*sig, file, "2.5.0");
    if (!c.error) {
      EXPECT_TRUE(s.ok()) << c.name << ": " << s.error();
    } else {
      ASSERT_FALSE(s.ok()) << c.name;
      EXPECT_EQ(s.error(), c.error) << c.name;
    }
  }
}

namespace {

// Unpacks `archive` into a fresh staging folder inside a work folder; answers the result.
Status unpack_bytes(const std::string& archive, const fs::path& staging) {
  fs::create_directories(staging);
  // The package lies beside the staging folder, not in it, so that staging holds nothing but
  // unpacked entries. The test that counts what the work folder holds includes this file in its
  // number.
  fs::path file = staging.parent_path() / "package.tar.gz";
  updatetest::put(file, archive);
  int fd = open(file.c_str(), O_RDONLY);
  Status s = unpack_package_fd(fd, staging);
  close(fd);
  return s;
}

}  // namespace

TEST(UpdateUnpack, ARealPackageUnpacksWithModesAndItsInnerLink) {
  fs::path work = fs::temp_directory_path() / "work";
  fs::path staging = work / "staging";
  Status s = unpack_bytes(standin::release_package("2.5.0"), staging);
  ASSERT_TRUE(s.ok()) << s.error();
  const fs::path top = staging / "tallowmere-2.5.0";
  EXPECT_EQ(updatetest::slurp(top / "share/tallowmere/VERSION"), "2.5.0\n");
  EXPECT_EQ(access((top / "bin/tallowmere").c_str(), X_OK), 0) << "the binary stays executable";
  EXPECT_TRUE(fs::is_symlink(top / "lib/current"));
  // Reads the file through the unpacked link, which shows that its target resolves inside the
  // package and not just that a link exists.
  EXPECT_EQ(updatetest::slurp(top / "lib/current/VERSION"), "2.5.0\n");
  // The check answers with the top folder inside staging, the one named after the version. It is
  // that folder, not staging itself, that holds the program.
  auto checked = check_unpacked_package(staging, "2.5.0");
  ASSERT_TRUE(checked.ok()) << checked.error();
  EXPECT_EQ(*checked, top);
}

// Each package holds at least one entry that must stop the unpacking with an error. The names and
// link targets are chosen to lead to a sentinel file beside the staging folder: from staging,
// "bin/../../outside.txt" is the work folder's outside.txt. After the refusal the sentinel has to
// be unchanged and nothing new may lie beside it.
TEST(UpdateUnpack, EntriesThatWouldReachOutsideTheStagingFolderAreRefused) {
  using K = TarEntry::Kind;
  // An ordinary entry ahead of the bad one, so the refusal also has to work once unpacking has
  // begun.
  const TarEntry ok_file{"bin/tallowmere", K::File, "#!/bin/sh\n", 0755};
  // The same program under a top folder, as a release holds it: its links are measured
  // from there, so the rules below it are reached.
  const TarEntry t_file{"t/bin/tallowmere", K::File, "#!/bin/sh\n", 0755};
  // Links have to be resolved through each other, not compared as text. t/lib/up -> ".." leads to
  // t, so t/lib/out -> "up/../outside.txt" is the file outside.txt above t, though the text alone
  // reads as t/lib/outside.txt. In the chain of three, top leads to t, mid leads through top to t,
  // and out again ends one level above t.
  struct Case {
    const char* name;
    // Written to the archive in this order. Two rows hold the same pair of links in opposite order
    // and expect the same error, so the rule may not depend on which comes first. A hard link to a
    // link is refused because its target is read from the new place: "../outside.txt" stays in t
    // when read from t/s, but leaves it when read from t.
    std::vector<TarEntry> entries;
    // Looked for within the message. The longer ones also pin which entry and which target are
    // blamed.
    const char* error;
  } cases[] = {
      {"absolute path", {ok_file, {"/tmp/evil-abs", K::File, "x"}}, "unsafe entry name"},
      {"dot-dot path", {ok_file, {"bin/../../outside.txt", K::File, "x"}}, "unsafe entry name"},
      {"dot-dot first", {{"../outside.txt", K::File, "x"}}, "unsafe entry name"},
      {"symlink to an absolute path",
       {ok_file, {"lib/etc", K::Symlink, "/etc"}},
       "symbolic link leaves the package"},
      {"symlink climbing out",
       {ok_file, {"lib/up", K::Symlink, "../../outside"}},
       "symbolic link leaves the package"},
      {"symlink climbing out from deeper down",
       {ok_file, {"a/b/c", K::Symlink, "../x/../../../outside.txt"}},
       "symbolic link leaves the package"},
      // Each link stays inside on its own; through the other one it leads out.
      {"a chain of links climbing out",
       {t_file, {"t/lib/up", K::Symlink, ".."}, {"t/lib/out", K::Symlink, "up/../outside.txt"}},
       "symbolic link leaves the package: t/lib/out -> up/../outside.txt"},
      {"a link through a link unpacked after it",
       {t_file, {"t/lib/out", K::Symlink, "up/../outside.txt"}, {"t/lib/up", K::Symlink, ".."}},
       "symbolic link leaves the package: t/lib/out -> up/../outside.txt"},
      {"a chain of three",
       {t_file,
        {"t/a/b/top", K::Symlink, "../.."},
        {"t/a/b/c/mid", K::Symlink, "../top"},
        {"t/a/b/c/out", K::Symlink, "mid/../outside.txt"}},
       "symbolic link leaves the package: t/a/b/c/out -> mid/../outside.txt"},
      // Measured from the package's top folder, which becomes the install folder: one
      // level above it is the folder beside the install, the user's.
      {"symlink from the top folder to its sibling",
       {{"t/bin/tallowmere", K::File, "#!/bin/sh\n", 0755},
        {"t/lib/evil", K::Symlink, "../../sibling.txt"}},
       "symbolic link leaves the package: t/lib/evil -> ../../sibling.txt"},
      {"symlink to the folder holding the top folder",
       {{"t/bin/tallowmere", K::File, "#!/bin/sh\n", 0755}, {"t/lib/up", K::Symlink, "../.."}},
       "symbolic link leaves the package: t/lib/up -> ../.."},
      {"symlink to another top folder of the package",
       {{"t/bin/tallowmere", K::File, "#!/bin/sh\n", 0755},
        {"u/x", K::File, "x"},
        {"t/x", K::Symlink, "../u/x"}},
       "symbolic link leaves the package: t/x -> ../u/x"},
      {"a link at the top beside the top folder",
       {ok_file, {"top", K::Symlink, "bin"}},
       "symbolic link leaves the package: top -> bin"},
      {"hard link to a link, which then points elsewhere",
       {t_file, {"t/s/x", K::Symlink, "../outside.txt"}, {"t/x2", K::Hardlink, "t/s/x"}},
       "hard link through a symbolic link: t/x2 -> t/s/x"},
      {"hard link outside",
       {ok_file, {"bin/passwd", K::Hardlink, "../../outside.txt"}},
       "hard link leaves the package"},
      {"hard link to an absolute path",
       {ok_file, {"bin/passwd", K::Hardlink, "/etc/passwd"}},
       "hard link leaves the package"},
      {"character device", {ok_file, {"dev/null", K::CharDevice, ""}}, "device, FIFO or socket"},
      {"fifo", {ok_file, {"run/pipe", K::Fifo, ""}}, "device, FIFO or socket"},
      // The package's own link on an entry's way: never followed, never replaced by a folder.
      {"a file through the package's own link",
       {t_file, {"t/lib/current", K::Symlink, "../bin"}, {"t/lib/current/x", K::File, "x"}},
       "unpack t/lib/current/x: t/lib/current on its way is not a folder"},
  };
  int i = 0;
  for (const auto& c : cases) {
    // A folder of its own for each row, as leftovers of an earlier row would spoil the count
    // below.
    fs::path work = fs::temp_directory_path() / ("work" + std::to_string(i++));
    fs::path staging = work / "staging";
    updatetest::put(work / "outside.txt", "untouched\n");
    Status s = unpack_bytes(standin::make_tar_gz(c.entries), staging);
    ASSERT_FALSE(s.ok()) << c.name;
    EXPECT_NE(s.error().find(c.error), std::string::npos) << c.name << ": " << s.error();
    // The content is compared, not just the file's existence, since a write through a link would
    // keep the file and change its bytes.
    EXPECT_EQ(updatetest::slurp(work / "outside.txt"), "untouched\n") << c.name;
    // The row with the absolute path aims here, outside the work folder, where the count below
    // would not notice it.
    EXPECT_FALSE(fs::exists("/tmp/evil-abs")) << c.name;
    // Nothing but the staging folder, the package and the sentinel beside it.
    size_t n = std::distance(fs::directory_iterator(work), fs::directory_iterator());
    EXPECT_EQ(n, 3u) << c.name;
  }
}

// The counterpart to the refusals: links that pass through other links are kept as long as they
// end inside the top folder. t/lib/tm goes to bin/tm, t/lib/bin to up/bin and t/lib/up to t, so it
// ends at t/bin/tm, itself a hard link to the program. t/lib/deep/self leads back to t/lib, a
// folder that contains it; such a loop is accepted too.
TEST(UpdateUnpack, InnerHardLinksAndChainsOfLinksThatStayInsideAreKept) {
  using K = TarEntry::Kind;
  fs::path staging = fs::temp_directory_path() / "work" / "staging";
  Status s = unpack_bytes(standin::make_tar_gz({{"t/bin/tallowmere", K::File, "#!/bin/sh\n", 0755},
                                                {"t/bin/tm", K::Hardlink, "t/bin/tallowmere"},
                                                {"t/lib/up", K::Symlink, ".."},
                                                {"t/lib/bin", K::Symlink, "up/bin"},
                                                {"t/lib/tm", K::Symlink, "bin/tm"},
                                                {"t/lib/deep/self", K::Symlink, "../../lib"}}),
                          staging);
  ASSERT_TRUE(s.ok()) << s.error();
  // Two names for one file. Had the entry been unpacked as a copy, the count would be 1.
  EXPECT_EQ(fs::hard_link_count(staging / "t/bin/tm"), 2u);
  EXPECT_EQ(updatetest::slurp(staging / "t/lib/tm"), "#!/bin/sh\n");
}

// The staging folder is reached through a link (a folder above it is one): the files land
// in the folder the link leads to, and the link stays a link.
TEST(UpdateUnpack, AStagingFolderReachedThroughALinkKeepsTheLink) {
  fs::path work = fs::temp_directory_path() / "work";
  fs::create_directories(work / "real" / "staging");
  // The target is relative and is resolved from the link's own folder, so it means work/real.
  fs::create_directory_symlink("real", work / "cur");
  Status s = unpack_bytes(standin::release_package("2.5.0"), work / "cur" / "staging");
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_TRUE(fs::is_symlink(work / "cur"));
  EXPECT_EQ(fs::read_symlink(work / "cur"), "real");
  // Read by the real path, not through the link. Had the link been replaced by a new folder, the
  // files would be missing here.
  EXPECT_EQ(updatetest::slurp(work / "real/staging/tallowmere-2.5.0/share/tallowmere/VERSION"),
            "2.5.0\n");
}

TEST(UpdateUnpack, WhatAPackageUnpacksToIsBounded) {
  using K = TarEntry::Kind;
  // Both limits are inclusive and apply to the package as a whole. 60 + 40 bytes just fit, while
  // 60 + 41 = 101 are refused although each file alone is small enough. Folders, files, symbolic
  // links and hard links count as one entry each, so the fifth entry is refused even though it is
  // an empty file.
  const UnpackLimits limits{100, 4};  // bytes, entries
  struct Case {
    const char* name;
    std::vector<TarEntry> entries;
    const char* error;  // nullptr: unpacked
  } cases[] = {
      {"at the byte limit",
       {{"a", K::File, std::string(60, 'a')}, {"b", K::File, std::string(40, 'b')}},
       nullptr},
      {"one byte over, in the second file",
       {{"a", K::File, std::string(60, 'a')}, {"b", K::File, std::string(41, 'b')}},
       "unpack: the package unpacks to more than 100 bytes"},
      {"one large file",
       {{"big", K::File, std::string(5000, 'x')}},
       "unpack: the package unpacks to more than 100 bytes"},
      {"at the entry limit",
       {{"d/", K::Dir, ""},
        {"d/a", K::File, "a"},
        {"d/l", K::Symlink, "a"},
        {"d/h", K::Hardlink, "d/a"}},
       nullptr},
      {"one entry over",
       {{"d/", K::Dir, ""},
        {"d/a", K::File, "a"},
        {"d/l", K::Symlink, "a"},
        {"d/h", K::Hardlink, "d/a"},
        {"d/e", K::File, ""}},
       "unpack: the package holds more than 4 entries"},
  };
  int i = 0;
  for (const auto& c : cases) {
    fs::path staging = fs::temp_directory_path() / ("bounded" + std::to_string(i++)) / "staging";
    fs::create_directories(staging);
    fs::path file = staging.parent_path() / "package.tar.gz";
    updatetest::put(file, standin::make_tar_gz(c.entries));
    int fd = open(file.c_str(), O_RDONLY);
    // The limits are the optional third argument. unpack_bytes above leaves them at their
    // defaults, which is why its steps are repeated here.
    Status s = unpack_package_fd(fd, staging, limits);
    close(fd);
    if (!c.error) {
      EXPECT_TRUE(s.ok()) << c.name << ": " << s.error();
    } else {
      ASSERT_FALSE(s.ok()) << c.name;
      EXPECT_EQ(s.error(), c.error) << c.name;
    }
  }
  // A floor of 1 GiB, not the exact default: raising the default keeps this true, while lowering
  // it too far would make real updates fail.
  EXPECT_GE(UnpackLimits{}.max_bytes, 1024ull * 1024 * 1024) << "the defaults fit a real release";
}

TEST(UpdateInstall, TheSwapPutsTheOldFolderBackWhenTheNewOneCannotMoveIn) {
  fs::path dir = fs::temp_directory_path() / "opt" / "tallowmere";
  updatetest::put(dir / "bin/tallowmere", "old\n");
  fs::path staging = fs::temp_directory_path() / "opt" / ".staging";
  updatetest::put(staging / "bin/tallowmere", "new\n");

  // Makes moving the new folder in fail with EXDEV, after the old one has been dealt with. The
  // fault serves one swap: the second call below succeeds without its being cleared.
  set_swap_fault_for_tests(EXDEV);
  Status failed = swap_install_folder(staging, dir);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(),
            "move the new version into " + dir.string() + ": " + tallow::os_error_text(EXDEV));
  // The old program is back under its own name, so a failed update leaves an installation that
  // still starts.
  EXPECT_EQ(updatetest::slurp(dir / "bin/tallowmere"), "old\n");

  // The staging folder was made private; the new install folder takes the old one's mode.
  ASSERT_EQ(chmod(staging.c_str(), 0700), 0);
  // 0751 is neither the staging folder's 0700 nor the usual 0755, so finding it afterwards shows
  // that it was taken over from the old folder.
  ASSERT_EQ(chmod(dir.c_str(), 0751), 0);
  // The same staging folder is used again, so a failed swap must not have consumed it.
  Status ok = swap_install_folder(staging, dir);
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(updatetest::slurp(dir / "bin/tallowmere"), "new\n");
  struct stat st {};
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries and keeps the permissions with the
  // set-id and sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0751u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.parent_path()), fs::directory_iterator()), 1)
      << "the old folder is removed once the new one is in";

  fs::path empty = fs::temp_directory_path() / "opt" / ".empty";
  fs::create_directories(empty);
  // A folder without the program is turned down before anything moves. The check that follows
  // finds the installed version still in place.
  Status refused = swap_install_folder(empty, dir);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "the package holds no bin/tallowmere");
  EXPECT_EQ(updatetest::slurp(dir / "bin/tallowmere"), "new\n");
}

// The installer runs in a child process that kills itself at a named step; the parent then plays
// the next start. Up to the moment the new folder is in place the old version has to come back,
// and from then on the new one stays. With two renames there is a moment between them with no
// install folder at all, and recovery has to put the old one back.
TEST(UpdateInstall, AProcessKilledAtAnyStepOfTheSwapLeavesWhatTheNextStartMakesWhole) {
  struct Case {
    const char* name;
    int refused;  // the file system refuses the exchange with this errno; 0: it takes it
    // The hook receives these step names. "moved aside" is used only in a row where the exchange
    // is refused, as it lies between the two renames.
    const char* kill_at;
    const char* version_after;  // once the next start has run
  } cases[] = {
      {"exchange, before it", 0, "staged", TALLOWMERE_VERSION "\n"},
      {"exchange, after it", 0, "swapped", "2.5.0\n"},
      {"two renames, before them", EINVAL, "staged", TALLOWMERE_VERSION "\n"},
      {"two renames, between them", EINVAL, "moved aside", TALLOWMERE_VERSION "\n"},
      {"two renames, after them", ENOSYS, "swapped", "2.5.0\n"},
  };
  const std::string package = standin::release_package("2.5.0");
  int i = 0;
  for (const auto& c : cases) {
    fs::path root = fs::temp_directory_path() / ("killed" + std::to_string(i++));
    fs::path dir = root / "opt" / "tallowmere";
    updatetest::unpack_release(dir, tallow::kAppVersion);
    fs::path file = root / "package.tar.gz";
    updatetest::put(file, package);

    // fork copies unwritten stdio buffers as well. Emptying them first keeps pending output from
    // being printed a second time by the child.
    std::fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Set in the child only. It has its own copy of memory, so the parent's recovery below runs
      // with neither the refusal nor the hook.
      set_exchange_refused_for_tests(c.refused);
      set_swap_step_hook_for_tests([&c](std::string_view step) {
        // SIGKILL cannot be caught, so no destructor or cleanup code runs and the disk stays
        // exactly as this step left it.
        if (step == c.kill_at) raise(SIGKILL);
      });
      int fd = open(file.c_str(), O_RDONLY);
      (void)install_package_fd(fd, dir, "2.5.0");
      // Reached only if the step never came up. The child then ends normally, and the parent's
      // check for SIGKILL fails instead of the row passing without a kill. _exit also skips the
      // exit handlers inherited from the test program.
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << c.name;
    // Left out for the rows with two renames: killed between them, the install folder is missing
    // until recovery has run.
    if (!c.refused) {
      EXPECT_TRUE(fs::is_regular_file(dir / "bin/tallowmere"))
          << c.name << ": with the exchange there is an install folder at every moment";
    }

    // The next start.
    Status recovered = recover_interrupted_swap(dir);
    ASSERT_TRUE(recovered.ok()) << c.name << ": " << recovered.error();
    EXPECT_EQ(updatetest::slurp(dir / "share/tallowmere/VERSION"), c.version_after) << c.name;
    EXPECT_EQ(access((dir / "bin/tallowmere").c_str(), X_OK), 0) << c.name;
    EXPECT_EQ(updatetest::beside(dir), std::vector<std::string>{"tallowmere"})
        << c.name << ": nothing left beside the install folder";
    // A start with nothing to do leaves it as it is.
    EXPECT_TRUE(recover_interrupted_swap(dir).ok()) << c.name;
    EXPECT_EQ(updatetest::slurp(dir / "share/tallowmere/VERSION"), c.version_after) << c.name;
  }
}

// Recovery goes by names, so it has to match them strictly. ".other.old-abcdef" belongs to another
// folder, "tallowmere.old-abcdef" lacks the leading dot, and the ending "toolong" has seven
// characters where the others have six. All of them have to survive, as recovery may delete what
// it recognises.
TEST(UpdateInstall, AStartLeavesAloneWhatIsNotAnInterruptedSwap) {
  fs::path opt = fs::temp_directory_path() / "opt";
  fs::path dir = opt / "tallowmere";
  updatetest::put(dir / "bin/tallowmere", "old\n");
  // Other programs' folders, names that only look alike, and a missing install folder's
  // unfinished staging folder (not known to be whole, so not moved in).
  updatetest::put(opt / ".other.old-abcdef/bin/tallowmere", "x\n");
  updatetest::put(opt / ".tallowmere.old-toolong/keep", "x\n");
  updatetest::put(opt / "tallowmere.old-abcdef/keep", "x\n");
  EXPECT_TRUE(recover_interrupted_swap(dir).ok());
  EXPECT_EQ(updatetest::beside(dir),
            (std::vector<std::string>{".other.old-abcdef", ".tallowmere.old-toolong", "tallowmere",
                                      "tallowmere.old-abcdef"}));

  fs::path gone = opt / "gone";
  updatetest::put(opt / ".gone.staging-123456/bin/tallowmere", "half\n");
  // A missing install folder is not an error, and neither is a parent folder that does not exist,
  // as in the last check. Recovery then simply has nothing to do.
  EXPECT_TRUE(recover_interrupted_swap(gone).ok());
  EXPECT_FALSE(fs::exists(gone));
  EXPECT_TRUE(fs::exists(opt / ".gone.staging-123456/bin/tallowmere"));
  EXPECT_TRUE(recover_interrupted_swap(fs::temp_directory_path() / "nowhere" / "app").ok());
}

// An install folder named through a link (the automation's override, the privileged
// helper's argument): the folder the link leads to is updated in place, the link stays as
// it was, and nothing is left beside either.
TEST(UpdateInstall, AFolderReachedThroughALinkIsUpdatedWhereItIsAndTheLinkStays) {
  struct Case {
    const char* name;
    const char* real;    // the install folder, relative to the case's root
    const char* link;    // the link, relative to the root
    const char* target;  // what the link holds
    const char* given;   // the install folder as the installer is given it
  } cases[] = {
      {"a folder above it is a link", "real/inst", "cur", "real", "cur/inst"},
      {"the install folder itself is a link", "opt/tallowmere-2.4", "opt/tallowmere",
       "tallowmere-2.4", "opt/tallowmere"},
  };
  const std::string package = standin::release_package("2.5.0");
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path root = fs::temp_directory_path() / ("linked" + std::to_string(i++));
    const fs::path real = root / c.real;
    updatetest::unpack_release(real, tallow::kAppVersion);
    fs::create_directory_symlink(c.target, root / c.link);
    updatetest::put(root / "package.tar.gz", package);
    int fd = open((root / "package.tar.gz").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    Status s = install_package_fd(fd, root / c.given, "2.5.0");
    close(fd);
    ASSERT_TRUE(s.ok()) << s.error();
    ASSERT_TRUE(fs::is_symlink(root / c.link)) << "the link stays";
    EXPECT_EQ(fs::read_symlink(root / c.link), c.target);
    // Read by both paths on purpose. If the link had been replaced by a new folder, the given path
    // would show 2.5.0 while the real folder kept the old version.
    EXPECT_EQ(updatetest::slurp(real / "share/tallowmere/VERSION"), "2.5.0\n");
    EXPECT_EQ(updatetest::slurp(root / c.given / "share/tallowmere/VERSION"), "2.5.0\n");
    auto names = updatetest::beside(real);
    // In the second row the link itself lies beside the real folder and belongs there, so it is
    // taken off the list. In the first row it lies one level higher and nothing is removed.
    names.erase(std::remove(names.begin(), names.end(), fs::path(c.link).filename().string()),
                names.end());
    EXPECT_EQ(names, std::vector<std::string>{real.filename().string()})
        << "no staging or old folder left beside the real folder";
  }
}

// A file the user writes into the install folder while the package is unpacked beside it
// is seen before the exchange: the update is refused as for any folder that holds more
// than the program, nothing is moved or deleted, and the unpacked package is removed.
TEST(UpdateInstall, AFileWrittenIntoTheFolderBeforeTheExchangeStopsItAndNothingIsDeleted) {
  const std::string package = standin::release_package("2.5.0");
  int i = 0;
  // 0 lets the file system exchange the folders in one step; EINVAL refuses that and leads to the
  // two renames. The late file has to be noticed on both ways.
  for (int refused : {0, EINVAL}) {
    SCOPED_TRACE(refused ? "two renames" : "exchange");
    fs::path root = fs::temp_directory_path() / ("written" + std::to_string(i++));
    const fs::path dir =
        updatetest::unpack_release(root / "opt" / "tallowmere", tallow::kAppVersion);
    const auto before = updatetest::snapshot(dir);
    updatetest::put(root / "package.tar.gz", package);
    set_exchange_refused_for_tests(refused);
    // At "staged" the package is unpacked but the install folder has not been touched, the last
    // moment at which a refusal costs nothing.
    set_swap_step_hook_for_tests([&](std::string_view step) {
      if (step == "staged") updatetest::put(dir / "share/tallowmere/my-notes.txt", "mine\n");
    });
    int fd = open((root / "package.tar.gz").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    Status s = install_package_fd(fd, dir, "2.5.0");
    close(fd);
    // The hook is global and refers to this row's local dir, so it has to be gone before dir is.
    // Both settings are reset ahead of the checks, because a failed ASSERT leaves the test at
    // once.
    set_swap_step_hook_for_tests(nullptr);
    set_exchange_refused_for_tests(0);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), "not updatable: the folder " + dir.string() +
                             " holds share/tallowmere/my-notes.txt, which is not part of "
                             "Tallowmere: move it out, then check again");
    // The expected state is the old snapshot plus this one line, in the form snapshot() writes.
    // Sorting again is needed because snapshot() answers in order. No line for a folder is added,
    // since share/tallowmere was there before.
    auto after = before;
    after.push_back("share/tallowmere/my-notes.txt = mine\n");
    std::sort(after.begin(), after.end());
    EXPECT_EQ(updatetest::snapshot(dir), after) << "the old version and the file, as they were";
    EXPECT_EQ(updatetest::beside(dir), std::vector<std::string>{"tallowmere"})
        << "the unpacked package is removed";
  }
}

TEST(UpdateInstall, ThePrivilegedInstallIsAnArgumentVectorNotAShellLine) {
  // The vector is only compared here, never run. Blanks and "; rm -rf ~" stay inside a single
  // element each.
  auto argv =
      privileged_install_argv("/opt/tallowmere/bin/tallowmere", "/tmp/a b/package.tar.gz",
                              "/tmp/a b/package.tar.gz.minisig", "/opt/tallowmere; rm -rf ~");
  EXPECT_EQ(argv,
            (std::vector<std::string>{"pkexec", "/opt/tallowmere/bin/tallowmere", "--apply-update",
                                      "/tmp/a b/package.tar.gz", "/tmp/a b/package.tar.gz.minisig",
                                      "/opt/tallowmere; rm -rf ~"}));
  // Arguments reach the program as they are: no shell splits or expands them.
  fs::path out = fs::temp_directory_path() / "args";
  // For sh -c the first argument after the script is $0, here the output file, and the rest are
  // "$@". printf repeats its format for each of them, so the three arguments come out as "a
  // b|$(x)|;|". Splitting or expanding would change that text.
  Status s =
      run_argv({"/bin/sh", "-c", "printf '%s|' \"$@\" > \"$0\"", out.string(), "a b", "$(x)", ";"});
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(updatetest::slurp(out), "a b|$(x)|;|");
  // An exit status other than 0 is an error that names the program and the status.
  Status failed = run_argv({"/bin/sh", "-c", "exit 126"});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "/bin/sh ended with status 126");
}

TEST(UpdatePackageList, OnlyAListInItsFormIsRead) {
  auto good = parse_package_list("# tallowmere 2.5.0\nbin/\nbin/tallowmere\nlib/current\n");
  ASSERT_TRUE(good.ok()) << good.error();
  EXPECT_EQ(good->version, "2.5.0");
  EXPECT_EQ(good->entries, (std::set<std::string>{"bin/", "bin/tallowmere", "lib/current"}));
  // The entries are handed over unsorted and come out in order, so what is written can always be
  // read back.
  EXPECT_EQ(package_list_text("2.5.0", {"lib/current", "bin/tallowmere", "bin/"}),
            "# tallowmere 2.5.0\nbin/\nbin/tallowmere\nlib/current\n")
      << "written as it is read";

  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "the list does not end with a line end"},
      {"# tallowmere 2.5.0\nbin/", "the list does not end with a line end"},
      {"tallowmere 2.5.0\nbin/\n", "line 1 of the list is not \"# tallowmere {version}\""},
      {"# tallowmere \nbin/\n", "line 1 of the list is not \"# tallowmere {version}\""},
      {"# tallowmere 2.5.0/..\nbin/\n", "line 1 of the list is not \"# tallowmere {version}\""},
      {"# tallowmere 2.5.0\n/etc/passwd\n", "line 2 of the list is not a relative path"},
      {"# tallowmere 2.5.0\nbin/../../x\n", "line 2 of the list is not a relative path"},
      {"# tallowmere 2.5.0\nbin//x\n", "line 2 of the list is not a relative path"},
      {"# tallowmere 2.5.0\n\n", "line 2 of the list is not a relative path"},
      {"# tallowmere 2.5.0\nbin/\nbin/\n", "line 3 of the list is out of order or repeated"},
      {"# tallowmere 2.5.0\nlib/\nbin/\n", "line 3 of the list is out of order or repeated"},
  };
  for (const auto& c : cases) {
    auto r = parse_package_list(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

TEST(UpdatePackageList, TheWalkListsLinksAsEntriesAndDoesNotFollowThem) {
  fs::path dir = fs::temp_directory_path() / "walk";
  updatetest::put(dir / "bin/tallowmere", "x");
  fs::create_directories(dir / "share/empty");
  // /etc has plenty in it, so a walk that followed the link would show many more entries. Instead
  // it appears as "lib", without the "/" that marks a folder. The dangling link is listed in the
  // same way and causes no error, and the empty folder gets its own entry.
  fs::create_directory_symlink("/etc", dir / "lib");
  fs::create_symlink("nowhere", dir / "dangling");
  auto entries = tree_entries(dir);
  ASSERT_TRUE(entries.ok()) << entries.error();
  EXPECT_EQ(*entries, (std::vector<std::string>{"bin/", "bin/tallowmere", "dangling", "lib",
                                                "share/", "share/empty/"}));
}
