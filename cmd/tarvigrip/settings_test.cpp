/*
 * Tests the settings file from its text to the finished policy, and the checks on who could have
 * changed it. Parsing, merging and the owner check run on plain values, with no file opened. The
 * two ReadSettings tests use real files, FIFOs, links and directories in a fixture tree, and pass
 * the effective user as the owner so that they work for root and for other users. Error texts are
 * compared whole, with "" for success, so a refusal for the wrong reason also fails.
 */
#include "cmd/tarvigrip/settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include <gtest/gtest.h>

#include "testsupport/fixture_tree.h"

namespace tarvi::tarvigrip {
namespace {

using Args = std::vector<std::string>;

TEST(SettingsTest, ParseSettings) {
  struct Row {
    const char* name;
    const char* text;
    // Runs beside args: numbers[i] is the line on which args[i] was found.
    std::vector<int> numbers;
    std::vector<Args> args;
  };
  const Row rows[] = {
      {.name = "empty", .text = ""},
      {.name = "comments and blank lines only", .text = "# strict\n\n   \n\t# more\n"},
      {.name = "one option a line, blanks and CRs dropped",
       .text = "# the node's settings\n--cpus-outside-cpuset=refuse\n\n  --daemon-down=refuse "
               "\r\n\t--dial-timeout=30s",
       .numbers = {2, 4, 5},
       .args = {{"--cpus-outside-cpuset=refuse"},
                {"--daemon-down=refuse"},
                {"--dial-timeout=30s"}}},
      {.name = "name and value apart",
       .text = "--daemon-down  refuse\n-dial-timeout\t1m30s\n",
       .numbers = {1, 2},
       .args = {{"--daemon-down", "refuse"}, {"-dial-timeout", "1m30s"}}},
      {.name = "a blank after '=' stays in the value",
       .text = "--daemon-down=re fuse",
       .numbers = {1},
       .args = {{"--daemon-down=re fuse"}}},
      {.name = "a '#' after an option is part of it",
       .text = "--daemon-down refuse # strict",
       .numbers = {1},
       .args = {{"--daemon-down", "refuse # strict"}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<int> numbers;
    std::vector<Args> args;
    for (const SettingsLine& l : ParseSettings(row.text)) {
      numbers.push_back(l.number);
      args.push_back(l.args);
    }
    // Comparing the whole vectors also catches an option too many or too few.
    EXPECT_EQ(numbers, row.numbers);
    EXPECT_EQ(args, row.args);
  }
}

TEST(SettingsTest, PolicyWithSettings) {
  struct Row {
    const char* name;
    const char* file;
    Args cmdline;
    // Left out, it is a default Policy, so a row names only the fields that must differ.
    Policy want;
    std::string err;
  };
  const Row rows[] = {
      {.name = "no file, defaults", .file = ""},
      {.name = "the file's values",
       .file = "--cpus-outside-cpuset=refuse\n--daemon-down refuse\n--dial-timeout=2s\n",
       .want = {.refuseOutsideCpuset = true,
                .refuseDaemonDown = true,
                .dialTimeout = std::chrono::seconds(2)}},
      {.name = "the command line wins, option by option",
       .file = "--cpus-outside-cpuset=refuse\n--daemon-down=refuse\n",
       .cmdline = {"--state", "prestart", "--daemon-down", "start"},
       .want = {.refuseOutsideCpuset = true}},
      {.name = "the last line of an option wins",
       .file = "--daemon-down=refuse\n--daemon-down=start\n"},
      {.name = "a bad value",
       .file = "# strict\n--daemon-down=wait\n",
       .err = "/s:2: invalid value \"wait\" for flag -daemon-down: must be start or refuse"},
      {.name = "a value given on the command line does not excuse a bad one in the file",
       .file = "--dial-timeout=5\n",
       .cmdline = {"--dial-timeout=1s"},
       .err = "/s:1: invalid value \"5\" for flag -dial-timeout: time: missing unit in "
              "duration \"5\""},
      {.name = "an option without its value",
       .file = "--daemon-down\nrefuse\n",
       .err = "/s:1: flag needs an argument: -daemon-down"},
      {.name = "the stage is the command line's",
       .file = "--state=poststop\n",
       .err = "/s:1: flag provided but not defined: -state"},
      {.name = "no file names another",
       .file = "--settings /tmp/x\n",
       .err = "/s:1: flag provided but not defined: -settings"},
      {.name = "help", .file = "--help\n", .err = "/s:1: flag provided but not defined: -help"},
      {.name = "not an option", .file = "refuse\n", .err = "/s:1: not an option: refuse"},
      {.name = "the end of options", .file = "--\n", .err = "/s:1: not an option: --"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    flags::FlagSet cmdline;
    // The command line knows --state and the file's flag set does not. That is what lets one row
    // pass it as an argument while another has it refused in the file.
    cmdline.String({"state"}, "");
    AddPolicyFlags(cmdline);
    // A command line that does not parse would make the rest of the row meaningless, so the test
    // stops here.
    ASSERT_FALSE(cmdline.Parse(row.cmdline));
    // "/s" is only a label for messages; the text comes from the row.
    Result<Policy> got = PolicyWithSettings("/s", ParseSettings(row.file), cmdline);
    EXPECT_EQ(got.Err().Message(), row.err);
    // A failed result holds no policy to compare.
    if (!got.Ok()) continue;
    // Policy has no comparison of its own; going field by field also shows which one differs.
    EXPECT_EQ(got.Value().refuseOutsideCpuset, row.want.refuseOutsideCpuset);
    EXPECT_EQ(got.Value().refuseDaemonDown, row.want.refuseDaemonDown);
    EXPECT_EQ(got.Value().dialTimeout, row.want.dialTimeout);
  }
}

TEST(SettingsTest, CheckSettingsOwner) {
  struct Row {
    const char* name;
    uid_t uid;
    mode_t mode;
    uid_t owner;
    std::string err;
  };
  // The modes carry the file type bits as fstat reports them (0100000 for a regular file), while
  // the messages show the permission bits alone. 0104755 passes because neither write bit, 020 for
  // the group or 002 for others, is set. Root's file is refused when uid 1000 is expected: for the
  // file itself the owner must match exactly.
  const Row rows[] = {
      {.name = "root's, 0644", .uid = 0, .mode = 0100644, .owner = 0},
      {.name = "root's, 0600", .uid = 0, .mode = 0100600, .owner = 0},
      {.name = "root's, set-user-ID bit aside", .uid = 0, .mode = 0104755, .owner = 0},
      {.name = "another user's",
       .uid = 1000,
       .mode = 0100644,
       .owner = 0,
       .err = "settings file /f is refused: it belongs to uid 1000, not root"},
      {.name = "root's where another owner is expected",
       .uid = 0,
       .mode = 0100644,
       .owner = 1000,
       .err = "settings file /f is refused: it belongs to uid 0, not uid 1000"},
      {.name = "group may write",
       .uid = 0,
       .mode = 0100664,
       .owner = 0,
       .err = "settings file /f is refused: group or others may write it (mode 0664)"},
      {.name = "others may write",
       .uid = 0,
       .mode = 0100646,
       .owner = 0,
       .err = "settings file /f is refused: group or others may write it (mode 0646)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(CheckSettingsOwner("/f", row.uid, row.mode, row.owner).Message(), row.err);
  }
}

TEST(SettingsTest, ReadSettings) {
  // Holds one entry for each kind of thing that may stand at the file's path.
  testsupport::FixtureTree tree;
  tree.File("etc/tarvic/tarvigrip.args", "# strict\n--daemon-down=refuse\n");
  tree.File("etc/tarvic/group-writable", "--daemon-down=refuse\n");
  tree.Dir("etc/tarvic/dir");
  // The modes are set outright, because the umask may have changed those the files were created
  // with.
  ASSERT_EQ(::chmod(tree.Path("etc/tarvic/tarvigrip.args").c_str(), 0644), 0);
  ASSERT_EQ(::chmod(tree.Path("etc/tarvic/group-writable").c_str(), 0664), 0);
  // Nobody writes to this FIFO, so an open that waited for a writer would hang the test.
  ASSERT_EQ(::mkfifo(tree.Path("etc/tarvic/fifo").c_str(), 0644), 0);
  // The targets are relative to the link's own directory. One leads to a file that would pass and
  // one to a file that would not, and both must be refused as links.
  ASSERT_EQ(::symlink("tarvigrip.args", tree.Path("etc/tarvic/link").c_str()), 0);
  ASSERT_EQ(::symlink("group-writable", tree.Path("etc/tarvic/bad-link").c_str()), 0);
  // The tree is made by this user, so naming it as the owner lets the files pass without being
  // root.
  const uid_t me = ::geteuid();
  const std::string dir = tree.Path("etc/tarvic/");
  // The first directory from "/" down that belongs to us and not to root.
  std::string firstOwn;
  // Climbs from the tree towards "/" and overwrites the result at every match, so the topmost
  // match stays. With /tmp owned by root and /tmp/a/b by us, it ends as /tmp/a, the directory that
  // openChecked, coming from above, refuses first.
  for (std::string at = tree.Path(); at.size() > 1; at = at.substr(0, at.rfind('/'))) {
    struct stat st;
    if (::stat(at.c_str(), &st) == 0 && st.st_uid == me) firstOwn = at;
  }

  struct Row {
    const char* name;
    std::string file;
    bool mayBeMissing;
    uid_t owner;
    // The number of options expected, looked at only when the read succeeds.
    int lines;
    std::string err;
  };
  // A path that leads through a regular file fails with "not a directory" even where a missing
  // file is allowed: only ENOENT counts as missing. The directory and the FIFO can be opened, and
  // are refused by the check for a regular file that follows.
  const Row rows[] = {
      {.name = "the file", .file = "tarvigrip.args", .owner = me, .lines = 1},
      // A link is refused whatever it points at: whoever made it chose the policy.
      {.name = "a link to it",
       .file = "link",
       .owner = me,
       .err = "settings file " + dir + "link is refused: it is a symbolic link"},
      {.name = "missing where that is allowed", .file = "none", .mayBeMissing = true, .owner = me},
      {.name = "missing where it is named",
       .file = "none",
       .owner = me,
       .err = "open " + dir + "none: no such file or directory"},
      {.name = "under a file",
       .file = "tarvigrip.args/x",
       .mayBeMissing = true,
       .owner = me,
       .err = "open " + dir + "tarvigrip.args/x: not a directory"},
      // Run as root the tree's directories are root's and pass; otherwise the first of them
      // that is ours is refused before the file is looked at.
      {.name = "someone else's",
       .file = "tarvigrip.args",
       .owner = me + 1,
       .err = me == 0 ? "settings file " + dir + "tarvigrip.args is refused: it belongs to uid " +
                            std::to_string(me) + ", not uid " + std::to_string(me + 1)
                      : "settings file " + dir + "tarvigrip.args is refused: directory " +
                            firstOwn + " belongs to uid " + std::to_string(me) + ", not uid " +
                            std::to_string(me + 1)},
      {.name = "group-writable",
       .file = "group-writable",
       .owner = me,
       .err = "settings file " + dir +
              "group-writable is refused: group or others may write it (mode 0664)"},
      {.name = "a link to a group-writable file",
       .file = "bad-link",
       .owner = me,
       .err = "settings file " + dir + "bad-link is refused: it is a symbolic link"},
      {.name = "a directory",
       .file = "dir",
       .owner = me,
       .err = "settings file " + dir + "dir is refused: not a regular file"},
      {.name = "a FIFO, not waited on",
       .file = "fifo",
       .owner = me,
       .err = "settings file " + dir + "fifo is refused: not a regular file"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Result<std::vector<SettingsLine>> got =
        ReadSettings(dir + row.file, row.mayBeMissing, row.owner);
    EXPECT_EQ(got.Err().Message(), row.err);
    // A missing file that is allowed gives success with 0 options, so the count tells it from a
    // file that was read.
    if (got.Ok()) {
      EXPECT_EQ(static_cast<int>(got.Value().size()), row.lines);
    }
  }
}

// Every directory on the way is checked, links among them resolved first: a directory others
// may change lets them choose the policy as well as the file would.
TEST(SettingsTest, ReadSettingsChecksEveryDirectory) {
  testsupport::FixtureTree tree;
  const uid_t me = ::geteuid();
  // Each directory gets a file that would pass by itself, so a refusal can only come from a
  // directory. "theirs" is used only when running as root.
  for (const char* d : {"open", "sticky", "fine", "fine/open", "theirs"}) {
    tree.File(std::string(d) + "/tarvigrip.args", "--daemon-down=refuse\n");
    ASSERT_EQ(::chmod(tree.Path(std::string(d) + "/tarvigrip.args").c_str(), 0644), 0);
  }
  // Each mode opens one way in: 0775 lets the group write and 0757 lets others. They are set with
  // chmod, since the umask would take such bits from a new directory.
  ASSERT_EQ(::chmod(tree.Path("open").c_str(), 0775), 0);
  ASSERT_EQ(::chmod(tree.Path("fine/open").c_str(), 0757), 0);
  // Writable by everyone, but the leading 1 is the sticky bit, which makes CheckSettingsDir accept
  // it.
  ASSERT_EQ(::chmod(tree.Path("sticky").c_str(), 01777), 0);
  // Two links to directories, one whose target passes and one whose target does not, so the
  // outcome has to follow the target.
  ASSERT_EQ(::symlink("fine", tree.Path("to-fine").c_str()), 0);
  ASSERT_EQ(::symlink("open", tree.Path("to-open").c_str()), 0);
  const bool root = me == 0;
  if (root) {
    // Giving a directory to another user takes root's rights, so this case exists only in a run as
    // root.
    ASSERT_EQ(::chown(tree.Path("theirs").c_str(), 4321, 4321), 0);
  }
  // `file` is the path asked for and `d` the directory at fault. They differ behind a link: a
  // request for to-open/tarvigrip.args is refused naming "open", because the walk uses the
  // resolved path.
  auto refusedDir = [&](const std::string& file, const std::string& d, const char* mode) {
    return "settings file " + tree.Path(file) + " is refused: group or others may write " +
           "directory " + tree.Path(d) + " (mode " + mode + ")";
  };
  struct Row {
    const char* name;
    std::string file;
    std::string err;
  };
  // A vector, as one more row may be added below.
  std::vector<Row> rows = {
      {.name = "a directory the group may write",
       .file = "open/tarvigrip.args",
       .err = refusedDir("open/tarvigrip.args", "open", "0775")},
      {.name = "others may write the last directory",
       .file = "fine/open/tarvigrip.args",
       .err = refusedDir("fine/open/tarvigrip.args", "fine/open", "0757")},
      {.name = "a sticky directory keeps what is not theirs", .file = "sticky/tarvigrip.args"},
      {.name = "a linked directory: its target is checked", .file = "to-fine/tarvigrip.args"},
      {.name = "a linked directory others may write",
       .file = "to-open/tarvigrip.args",
       .err = refusedDir("to-open/tarvigrip.args", "open", "0775")},
      {.name = "missing below a refused directory",
       .file = "open/none",
       .err = refusedDir("open/none", "open", "0775")},
  };
  if (root) {
    // The message ends in "not root" because `me`, passed as the owner, is 0 in this branch.
    rows.push_back({.name = "another user's directory",
                    .file = "theirs/tarvigrip.args",
                    .err = "settings file " + tree.Path("theirs/tarvigrip.args") +
                           " is refused: directory " + tree.Path("theirs") +
                           " belongs to uid 4321, not root"});
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A missing file is allowed in every row, yet "open/none" must still be refused: the
    // directories are checked before the name is looked up, so a missing file does not hide a
    // directory that others may write.
    Result<std::vector<SettingsLine>> got = ReadSettings(tree.Path(row.file), true, me);
    EXPECT_EQ(got.Err().Message(), row.err);
  }
}

}  // namespace
}  // namespace tarvi::tarvigrip
