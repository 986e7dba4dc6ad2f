/*
 * Checks how a refused BPF load is put into words and how missing privilege is recognised, working
 * from fixed text so that no program has to be loaded. A sample verifier log and its expected
 * three-line tail are shared by the tests of the tail and of the load error, since the error
 * embeds that tail. The capability tests go through a made-up proc tree for the yes-or-no answer
 * and through plain strings for the parser beneath it. Each test walks a local table and names the
 * row in a scoped trace, because all rows fail at the same assertion.
 */
#include "kernel/bpf_loader.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "testsupport/fixture_tree.h"

namespace tarvi::kernel {
namespace {

// The end of what Debian 12's kernel says of a noise program whose counter index it cannot bound.
const char kRefusedLog[] =
    "func#0 @0\n"
    "0: R1=ctx(off=0,imm=0) R10=fp0\n"
    "; int BPF_PROG(on_switch, bool preempt, struct task_struct *prev, struct task_struct *next)\n"
    "0: (79) r7 = *(u64 *)(r1 +16)         ; R1=ctx(off=0,imm=0) "
    "R7_w=ptr_task_struct(off=0,imm=0)\n"
    "; c->nanos[kind] += now - since;\n"
    "41: (0f) r1 += r2                     ; R1_w=map_value(off=0,ks=4,vs=12416,umax=4294967288)\n"
    "42: (79) r3 = *(u64 *)(r1 +0)\n"
    "invalid access to map value, value_size=12416 off=536870904 size=8\n"
    "R1 max value is outside of the allowed memory range\n"
    "processed 61 insns (limit 1000000) max_states_per_insn 0 total_states 4 peak_states 4 "
    "mark_read 3\n";
// The closing "processed 61 insns" line, written above as two literals but one line of log, does
// not count towards the three. Instruction 42 carries no register state, so it appears here
// unchanged.
const char kRefusedTail[] =
    "42: (79) r3 = *(u64 *)(r1 +0) / invalid access to map value, value_size=12416 "
    "off=536870904 size=8 / R1 max value is outside of the allowed memory range";

TEST(BpfLoaderTest, TheVerifierLogsLastLinesSayWhatWasWrong) {
  // A std::string copy, so that the rows can append to it and cut it with find and substr.
  const std::string log = kRefusedLog;
  struct tc {
    const char* name;
    // Owns its text: VerifierLogTail takes a view, and several rows are built from temporaries
    // that would be gone by the time the loop runs.
    std::string log;
    size_t count = 3;
    std::string want;
  };
  // The "five lines" row shows both clean-ups at once: instruction 41 loses its "; R1_w=..." state
  // and the padding before it. In "cut at the end" the log stops right after "; ", so no state is
  // left to recognise and the bare ";" stays, with the blanks before it squeezed to one. "cut at
  // the start" begins at the only "value_size=" in the log, inside the "invalid access" line,
  // leaving two lines to report.
  const tc cases[] = {
      {.name = "refused", .log = log, .want = kRefusedTail},
      {.name = "trailing blank lines", .log = log + "\n\n \t\n", .want = kRefusedTail},
      {.name = "no line end at the end",
       .log = log.substr(0, log.size() - 1),
       .want = kRefusedTail},
      {.name = "five lines",
       .log = log,
       .count = 5,
       .want =
           "; c->nanos[kind] += now - since; / 41: (0f) r1 += r2 / " + std::string(kRefusedTail)},
      {.name = "empty", .log = "", .want = ""},
      {.name = "only blanks", .log = "\n \n", .want = ""},
      {.name = "only the statistics",
       .log = "processed 3 insns (limit 1000000) max_states_per_insn 0 total_states 0\n",
       .want = ""},
      {.name = "fewer lines than asked",
       .log = "R1 type=scalar expected=fp\nprocessed 3 insns (limit 1000000)\n",
       .want = "R1 type=scalar expected=fp"},
      // A kernel that keeps the start of a log too long for its buffer cuts it mid-line.
      {.name = "cut at the end",
       .log = log.substr(0, log.find("R1_w=map_value")),
       .want = "0: (79) r7 = *(u64 *)(r1 +16) / ; c->nanos[kind] += now - since; / "
               "41: (0f) r1 += r2 ;"},
      // One that keeps the end cuts its first line.
      {.name = "cut at the start",
       .log = log.substr(log.find("value_size=")),
       .want = "value_size=12416 off=536870904 size=8 / R1 max value is outside of the allowed "
               "memory range"},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(VerifierLogTail(c.log, c.count), c.want);
  }
}

TEST(BpfLoaderTest, ARefusedLoadSaysWhoRefusedIt) {
  const std::string refusedBy = std::string(
                                    "the kernel's verifier rejected the noise BPF program "
                                    "on_switch: ") +
                                kRefusedTail;
  struct tc {
    const char* name;
    // Its log is only a view; the rows point it at string literals and the static kRefusedLog,
    // which outlive the table.
    LoadFailure f;
    std::string want;
  };
  // A usable log outranks both errno and privilege. A log of just "\n" has an empty tail and
  // counts as none, even with a program named. Privilege is blamed only when EPERM or EACCES meets
  // an unprivileged process, so EINVAL without capabilities still reads as a kernel refusal.
  // ENOSPC adds the cut notice, whose 256 KiB is kVerifierLogSize / 1024. Rows without an object
  // get the default "BPF".
  const tc cases[] = {
      {.name = "the verifier, with EACCES",
       .f = {.object = "noise BPF", .err = -EACCES, .program = "on_switch", .log = kRefusedLog},
       .want = refusedBy},
      // Its log says the kernel got as far as verifying.
      {.name = "the verifier, whatever the capabilities",
       .f = {.object = "noise BPF",
             .err = -EACCES,
             .program = "on_switch",
             .log = kRefusedLog,
             .unprivileged = true},
       .want = refusedBy},
      {.name = "the verifier, with EINVAL",
       .f = {.err = -EINVAL,
             .program = "on_setaffinity_exit",
             .log = "; return bpf_task_from_vpid(nr);\n12: (85) call bpf_task_from_vpid#-1\n"
                    "calling kernel function bpf_task_from_vpid is not allowed\n"
                    "processed 12 insns (limit 1000000)\n"},
       .want = "the kernel's verifier rejected the BPF program on_setaffinity_exit: ; return "
               "bpf_task_from_vpid(nr); / 12: (85) call bpf_task_from_vpid#-1 / calling kernel "
               "function bpf_task_from_vpid is not allowed"},
      {.name = "the verifier, its log too long",
       .f = {.object = "noise BPF", .err = -ENOSPC, .program = "on_switch", .log = kRefusedLog},
       .want = refusedBy + " (the log was cut at 256 KiB)"},
      {.name = "EPERM without the capabilities",
       .f = {.object = "noise BPF", .err = -EPERM, .unprivileged = true},
       .want = "no privilege to load BPF programs: operation not permitted"},
      {.name = "EACCES without the capabilities",
       .f = {.err = -EACCES, .unprivileged = true},
       .want = "no privilege to load BPF programs: permission denied"},
      // Older kernels answer EPERM for the locked memory limit too.
      {.name = "EPERM with the capabilities",
       .f = {.object = "noise BPF", .err = -EPERM},
       .want = "the kernel refused the noise BPF programs: operation not permitted"},
      {.name = "EACCES with the capabilities, no log",
       .f = {.err = -EACCES, .program = "list_tasks", .log = "\n"},
       .want = "the kernel refused the BPF programs: permission denied"},
      {.name = "EINVAL without a log",
       .f = {.object = "noise BPF", .err = -EINVAL, .unprivileged = true},
       .want = "the kernel refused the noise BPF programs: invalid argument"},
      {.name = "a missing attach target",
       .f = {.err = -ESRCH},
       .want = "the kernel refused the BPF programs: no such process"},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = LoadError(c.f);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.want);
  }
}

TEST(BpfLoaderTest, OnlyAProcessWithoutBpfOrSysAdminLacksTheCapabilities) {
  struct tc {
    const char* name;
    const char* capEff;  // nullptr: no status file
    bool lacks;
  };
  // The masks are hexadecimal with one bit per capability: CAP_SYS_ADMIN is bit 21 (0x200000) and
  // CAP_BPF bit 39 (0x8000000000). CAP_NET_ADMIN (bit 12) and CAP_PERFMON (bit 38) together make
  // 0x4000001000, which has neither.
  const tc cases[] = {
      {.name = "root", .capEff = "000001ffffffffff", .lacks = false},
      {.name = "nothing", .capEff = "0000000000000000", .lacks = true},
      {.name = "CAP_BPF alone", .capEff = "0000008000000000", .lacks = false},
      {.name = "CAP_SYS_ADMIN alone", .capEff = "0000000000200000", .lacks = false},
      {.name = "CAP_NET_ADMIN and CAP_PERFMON", .capEff = "0000004000001000", .lacks = true},
      // What cannot be told is not blamed on privilege.
      {.name = "unreadable value", .capEff = "zz", .lacks = false},
      {.name = "no status", .capEff = nullptr, .lacks = false},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh tree for each row, so the "no status" row cannot find a file written by an earlier
    // one.
    testsupport::FixtureTree tree;
    tree.Dir("proc/self");
    if (c.capEff != nullptr) {
      // CapBnd stays full in every row, so taking it for CapEff would fail the rows that expect a
      // lack. CapPrm repeats the row's value and cannot reveal such a mix-up; the parser's own
      // test gives the two different values.
      tree.File("proc/self/status", std::string("Name:\ttarvicd\nUmask:\t0022\n") +
                                        "CapInh:\t0000000000000000\nCapPrm:\t" + c.capEff +
                                        "\nCapEff:\t" + c.capEff +
                                        "\nCapBnd:\t000001ffffffffff\nNoNewPrivs:\t0\n");
    }
    EXPECT_EQ(LacksBpfCapabilities(tree.GetRoots()), c.lacks);
  }
}

TEST(BpfLoaderTest, ParsesTheEffectiveCapabilities) {
  struct tc {
    const char* name;
    const char* status;
    uint64_t want;
    const char* err;  // nullptr: parses
  };
  // "only in a name" holds the key in the middle of a line, as a process name could, so the key
  // must match at a line's start.
  const tc cases[] = {
      {"first line", "CapEff:\t0000000000200000\n", 0x200000, nullptr},
      {"among others", "CapPrm:\t1\nCapEff:\t000001ffffffffff\nCapBnd:\t2\n", 0x1ffffffffff,
       nullptr},
      {"no line end", "Name:\tx\nCapEff:\t8000000000", 0x8000000000, nullptr},
      {"missing", "Name:\tx\nCapPrm:\t0\n", 0, "no CapEff line"},
      {"only in a name", "Name:\tCapEff:\t1\n", 0, "no CapEff line"},
      {"not hexadecimal", "CapEff:\t00zz\n", 0, "bad CapEff value: 00zz"},
      {"empty", "CapEff:\n", 0, "bad CapEff value: "},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    Result<uint64_t> r = ParseCapEff(c.status);
    // For a row that must fail, `want` is a mere placeholder; the continue keeps Value() from
    // being asked of a failed result.
    if (c.err != nullptr) {
      ASSERT_FALSE(r.Ok());
      EXPECT_EQ(r.Err().Message(), c.err);
      continue;
    }
    // ASSERT rather than EXPECT: it leaves the test here, before Value() is read from a result
    // that holds an error.
    ASSERT_TRUE(r.Ok()) << r.Err().Message();
    EXPECT_EQ(r.Value(), c.want);
  }
}

}  // namespace
}  // namespace tarvi::kernel
