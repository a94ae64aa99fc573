// The arithmetic of the benchmark table, apart from the processes it measures: rounds summed
// up as a median with its spread, verdicts that refuse a goal the spread straddles, the
// memory of a process by mapping, and perf's counters.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brisel::bench {

// The rounds of one figure: their median and the lowest and highest round.
struct Spread {
  double median = 0;
  double low = 0;
  double high = 0;
  std::size_t rounds = 0;
};

[[nodiscard]] Spread spread_of(std::vector<double> values);

// "26.40 (25.10-27.90)": the median and, with more than one round, the range.
[[nodiscard]] std::string shown(const Spread& spread, int decimals);

// Judges a figure whose goal is "at most limit" from its rounds. "met" only when every round
// is within the goal, "N over" only when every round misses it; a goal that lies inside the
// rounds' range is "inside the noise", and fewer than three rounds give no verdict at all.
[[nodiscard]] std::string verdict_of(const Spread& spread, double limit, std::string_view unit, int decimals = 2);

// Round by round, a / b (the rounds of two columns measured in the same round).
[[nodiscard]] std::vector<double> ratios(const std::vector<double>& a, const std::vector<double>& b);
[[nodiscard]] std::vector<double> differences(const std::vector<double>& a, const std::vector<double>& b);

// Memory of one process as the kernel reports it, in KiB: proportional, resident and
// unique (its private pages).
struct Memory {
  double pss = 0;
  double rss = 0;
  double uss = 0;
  Memory& operator+=(const Memory& other) {
    pss += other.pss;
    rss += other.rss;
    uss += other.uss;
    return *this;
  }
};

// smaps_rollup (or a whole smaps) summed: Pss, Rss and Private_Clean + Private_Dirty.
[[nodiscard]] Memory memory_of_rollup(std::string_view text);

// What a mapping of /proc/PID/smaps belongs to, in the groups that tell a process's cost
// apart: "executable" (the program itself), a few named libraries, "heap" ([heap] and
// anonymous memory), "other libraries", "other".
[[nodiscard]] std::string mapping_group(std::string_view mapping_name, std::string_view executable);

// A whole /proc/PID/smaps by group.
[[nodiscard]] std::map<std::string, Memory> memory_by_group(std::string_view smaps, std::string_view executable);

// The counters of `perf stat -x,` output by event name; "<not counted>" (a task that never
// ran) is 0. None when no line holds a counter.
[[nodiscard]] std::optional<std::map<std::string, double>> perf_counters(std::string_view output);

// A process's kind within its tree: "main" for the root, otherwise its name, with a
// multi-process browser's "--type=" argument appended.
[[nodiscard]] std::string process_kind(bool is_root, std::string_view name, std::string_view cmdline);

// Scheduler switches of a tree's threads, by process kind and thread name ("WebKitWebProces
// HeapHelper"): read from `perf script -F pid,tid,comm` over sched:sched_switch, one line per
// switch of the task that left the CPU. Threads of one name in one kind are summed (a pool of
// helpers is one entry); processes missing from `kind_of_pid` are left out.
struct ThreadSwitches {
  double switches = 0;
  std::size_t threads = 0;
};
[[nodiscard]] std::map<std::string, ThreadSwitches> switches_by_thread(std::string_view perf_script,
                                                                       const std::map<int, std::string>& kind_of_pid);

}  // namespace brisel::bench
