// The benchmark table's arithmetic: a verdict stands only where every round agrees, memory is
// attributed to the mapping that holds it, and perf's counters are read as perf writes them.
#include "figures.hpp"

#include <gtest/gtest.h>

namespace brisel::bench {
namespace {

TEST(BenchFigures, VerdictOnlyWhereEveryRoundAgrees) {
  struct Case {
    const char* name;
    std::vector<double> rounds;
    std::string verdict;
  };
  const std::vector<Case> cases = {
      {"every round within the goal", {1.8, 1.9, 1.7}, "met"},
      {"every round over the goal", {2.4, 2.6, 2.5}, "0.50x over"},
      // The median alone would say "met": one round of three missed.
      {"the goal inside the spread", {1.8, 2.3, 1.9}, "inside the noise"},
      {"a round exactly at the goal", {2.0, 1.5, 1.9}, "met"},
      {"two rounds are too few", {1.0, 1.1}, "no verdict (2 rounds)"},
      {"one round is too few", {1.0}, "no verdict (1 round)"},
  };
  // All cases share this one line, so the name is what tells a failed case from the others.
  for (const auto& c : cases) EXPECT_EQ(verdict_of(spread_of(c.rounds), 2.0, "x"), c.verdict) << c.name;
}

// Rounds may come in any order. An even count takes the mean of the middle two, so 4, 1, 2, 3
// gives (2 + 3) / 2 = 2.5. The second argument of shown is the number of decimals.
TEST(BenchFigures, SpreadShowsTheMedianAndTheRange) {
  EXPECT_EQ(shown(spread_of({3, 1, 2}), 1), "2.0 (1.0-3.0)");
  EXPECT_EQ(shown(spread_of({4, 1, 2, 3}), 1), "2.5 (1.0-4.0)");
  // A single round has no range to show, so the brackets are left out.
  EXPECT_EQ(shown(spread_of({7}), 2), "7.00");
  EXPECT_EQ(shown(spread_of({}), 2), "-");
  // Round by round, so that a round's load weighs on both columns alike.
  EXPECT_EQ(ratios({2, 6, 9}, {1, 3}), (std::vector<double>{2, 2}));
  // A pair whose divisor is zero is dropped and gives no infinite ratio.
  EXPECT_EQ(ratios({2}, {0}), (std::vector<double>{}));
  // Pairs go by position, 5 - 1 and 7 - 2. The third value on the right has no partner and is
  // ignored.
  EXPECT_EQ(differences({5, 7}, {1, 2, 3}), (std::vector<double>{4, 5}));
}

// Nine mappings in the layout of /proc/PID/smaps: a header line with the address range and path,
// then fields in kB. Some mappings have no Private_ lines, one has no path at all, and Size and
// VmFlags are lines the totals must not pick up.
constexpr std::string_view kSmaps =
    "55d0c0000000-55d0c0400000 r-xp 00000000 fe:00 1234                       /opt/brisel/brisel_work_desktop\n"
    "Size:               4096 kB\n"
    "Rss:                2048 kB\n"
    "Pss:                2048 kB\n"
    "Private_Clean:      2000 kB\n"
    "Private_Dirty:        48 kB\n"
    "VmFlags: rd ex mr mw me\n"
    "55d0c1000000-55d0c2000000 rw-p 00000000 00:00 0                          [heap]\n"
    "Rss:                 800 kB\n"
    "Pss:                 800 kB\n"
    "Private_Dirty:       800 kB\n"
    "7f0000000000-7f0000100000 rw-p 00000000 00:00 0 \n"
    "Rss:                 100 kB\n"
    "Pss:                 100 kB\n"
    "Private_Dirty:       100 kB\n"
    "7f1000000000-7f1002000000 r-xp 00000000 fe:00 99   /usr/lib/x86_64-linux-gnu/libjavascriptcoregtk-4.1.so.0.9.6\n"
    "Rss:                6000 kB\n"
    "Pss:                1500 kB\n"
    "Shared_Clean:       6000 kB\n"
    "7f2000000000-7f2000100000 r--p 00000000 fe:00 98   /usr/lib/x86_64-linux-gnu/libcrypto.so.3\n"
    "Rss:                 400 kB\n"
    "Pss:                 200 kB\n"
    "Private_Clean:        10 kB\n"
    "7f3000000000-7f3000100000 r--p 00000000 fe:00 97   /usr/lib/x86_64-linux-gnu/libgnutls.so.30.34.3\n"
    "Rss:                  50 kB\n"
    "Pss:                  25 kB\n"
    "7f3000100000-7f3000200000 r--p 00000000 fe:00 96   /usr/lib/x86_64-linux-gnu/libcurl-gnutls.so.4.8.0\n"
    "Rss:                  30 kB\n"
    "Pss:                  15 kB\n"
    "7f4000000000-7f4000100000 r--p 00000000 fe:00 95   /usr/lib/x86_64-linux-gnu/libz.so.1\n"
    "Rss:                  12 kB\n"
    "Pss:                   3 kB\n"
    "7f5000000000-7f5000100000 rw-s 00000000 00:01 94   /memfd:wayland-shm (deleted)\n"
    "Rss:                   8 kB\n"
    "Pss:                   8 kB\n";

TEST(BenchFigures, MemoryByMapping) {
  const auto groups = memory_by_group(kSmaps, "/opt/brisel/brisel_work_desktop");
  // Nine mappings fall into seven groups, because heap and anonymous memory share one, and so do
  // GnuTLS and the curl library built on it.
  ASSERT_EQ(groups.size(), 7U);
  EXPECT_DOUBLE_EQ(groups.at("executable").pss, 2048);
  // The unique size is Private_Clean plus Private_Dirty, here 2000 + 48.
  EXPECT_DOUBLE_EQ(groups.at("executable").uss, 2048);
  // [heap] and anonymous memory alike.
  EXPECT_DOUBLE_EQ(groups.at("heap").pss, 900);
  EXPECT_DOUBLE_EQ(groups.at("heap").uss, 900);
  EXPECT_DOUBLE_EQ(groups.at("JavaScriptCore").rss, 6000);
  // All 6000 kB resident are shared and the mapping has no private line, so the unique size is
  // zero and not missing.
  EXPECT_DOUBLE_EQ(groups.at("JavaScriptCore").uss, 0);
  EXPECT_DOUBLE_EQ(groups.at("libcrypto").uss, 10);
  // Two libraries are summed here, 25 + 15.
  EXPECT_DOUBLE_EQ(groups.at("curl and GnuTLS").pss, 40);
  EXPECT_DOUBLE_EQ(groups.at("other libraries").pss, 3);
  // The memfd mapping has a name that starts with a slash like a path, yet it must not count as a
  // library.
  EXPECT_DOUBLE_EQ(groups.at("other").pss, 8);

  // The rollup has one header and the totals of the whole process. Pss_Dirty is there to show that
  // field names are matched whole: taken for Pss, its 7000 would spoil the 80000. The unique size
  // is 1000 + 6000.
  const auto whole = memory_of_rollup(
      "55d0c0000000-7ffd00000000 ---p 00000000 00:00 0                          [rollup]\n"
      "Rss:               90000 kB\nPss:               80000 kB\nPss_Dirty:         7000 kB\n"
      "Private_Clean:      1000 kB\nPrivate_Dirty:      6000 kB\n");
  EXPECT_DOUBLE_EQ(whole.rss, 90000);
  EXPECT_DOUBLE_EQ(whole.pss, 80000);
  EXPECT_DOUBLE_EQ(whole.uss, 7000);
}

TEST(BenchFigures, ReadsPerfCounters) {
  // Fields are split by commas: value, unit, event name, then columns not used here. The unit may
  // be empty, as for context-switches, but its comma still holds the place. Comment and blank
  // lines are skipped, and "<not counted>" reads as 0.
  const auto counters = perf_counters(
      "# started on Thu Dec 17 21:03:22 2026\n\n"
      "1337.96,msec,task-clock,1337966,100.00,0.013,CPUs utilized\n"
      "747,,context-switches,1337966,100.00,747.403,/sec\n"
      "<not counted>,,cpu-migrations,0,100.00,,\n");
  // Stops the test here on failure, since the lines below dereference the result.
  ASSERT_TRUE(counters);
  EXPECT_DOUBLE_EQ(counters->at("task-clock"), 1337.96);
  EXPECT_DOUBLE_EQ(counters->at("context-switches"), 747);
  EXPECT_DOUBLE_EQ(counters->at("cpu-migrations"), 0);
  // Output without a single counter line is a failure, not an empty table.
  EXPECT_FALSE(perf_counters("Error:\nNo permission to enable task-clock event.\n"));
}

TEST(BenchFigures, ProcessKinds) {
  using namespace std::string_view_literals;
  // The flag for the main process decides alone; the name is not used. Linux cuts process names to
  // 15 characters, hence the clipped names in this test.
  EXPECT_EQ(process_kind(true, "brisel_work_des", ""), "main");
  EXPECT_EQ(process_kind(false, "WebKitWebProces",
                         "/usr/lib/WebKitWebProcess\0"
                         "7\0"
                         "33\0"sv),
            "WebKitWebProces");
  // Arguments are separated by NUL bytes, as in /proc/PID/cmdline. The sv suffix keeps the bytes
  // after the first NUL, which a plain literal turned into a string_view would lose. Only the
  // value of --type is added to the name.
  EXPECT_EQ(process_kind(false, "chromium", "/usr/lib/chromium/chromium\0--type=renderer\0--lang=en\0"sv),
            "chromium renderer");
  // A process that rewrote its command line for its title.
  EXPECT_EQ(process_kind(false, "chromium", "/usr/lib/chromium/chromium --type=zygote --no-sandbox"),
            "chromium zygote");
}

TEST(BenchFigures, SwitchesByProcessKindAndThreadName) {
  // `perf script -F pid,tid,comm` over sched:sched_switch: one line per switch of the task
  // that left the CPU. A name may hold blanks; threads of one name in one kind are one pool.
  const std::string script =
      "      HeapHelper 1933/10188\n"
      "      HeapHelper 1933/10188\n"
      "      HeapHelper 1933/10189\n"
      " brisel_work_des 1780/1780\n"
      "JSC Heap Collect 1933/10190\n"
      "      HeapHelper 1877/1900\n"
      "          perf-x 4242/4242\n"
      "not a switch line\n"
      "\n";
  // Process id to kind. Process 4242 is left out on purpose, so its switches must not appear in
  // the result.
  const std::map<int, std::string> kinds = {{1780, "main"}, {1933, "WebKitWebProces"}, {1877, "WebKitNetworkPr"}};
  const auto threads = switches_by_thread(script, kinds);
  // HeapHelper counts twice, once for each of two process kinds. The unknown process, the
  // malformed line and the blank line add nothing.
  ASSERT_EQ(threads.size(), 4U);
  // Threads 10188 (twice) and 10189 (once) give three switches over two distinct threads.
  EXPECT_DOUBLE_EQ(threads.at("WebKitWebProces HeapHelper").switches, 3);
  EXPECT_EQ(threads.at("WebKitWebProces HeapHelper").threads, 2U);
  EXPECT_DOUBLE_EQ(threads.at("WebKitWebProces JSC Heap Collect").switches, 1);
  EXPECT_DOUBLE_EQ(threads.at("main brisel_work_des").switches, 1);
  EXPECT_DOUBLE_EQ(threads.at("WebKitNetworkPr HeapHelper").switches, 1);
  EXPECT_TRUE(switches_by_thread("", kinds).empty());
}

}  // namespace
}  // namespace brisel::bench
