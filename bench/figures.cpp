/*
 * Turns raw benchmark input, either vectors of per-round values or text in the form of smaps and
 * perf output, into the numbers and labels of a results table. Spreads are built first and then
 * rendered or judged from their stored median, range and round count. The text parsers work on
 * string views into the caller's buffer and copy out the names they keep as map keys; lines they
 * can't interpret are skipped rather than reported. Memory text takes one path, lines to fields to
 * sums, whether it is totalled for a process or split by mapping. Nothing is kept between calls.
 */
#include "figures.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>

namespace brisel::bench {

namespace {

std::string fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

// "Name:   123 kB" -> {"Name", 123}; none for a mapping's header line.
std::optional<std::pair<std::string_view, double>> field_line(std::string_view line) {
  // A header such as "7f00-7f10 r-xp 0000 08:01 12" also has a colon, in its device number, so the
  // text before the colon is rejected if it holds a blank or a dash.
  const auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const auto name = line.substr(0, colon);
  if (name.find_first_of(" -") != std::string_view::npos) return std::nullopt;
  // strtod needs a terminated string, which a view does not promise. It skips the padding before
  // the number and stops at " kB"; a value that is no number leaves end at the start and gives
  // none.
  const std::string rest(line.substr(colon + 1));
  char* end = nullptr;
  const double value = std::strtod(rest.c_str(), &end);
  if (end == rest.c_str()) return std::nullopt;
  return std::pair{name, value};
}

// Names must match whole: a prefix match would also take in lines such as Pss_Anon, which are
// already part of Pss.
void add_field(Memory& memory, std::string_view name, double kib) {
  if (name == "Pss") memory.pss += kib;
  if (name == "Rss") memory.rss += kib;
  if (name == "Private_Clean" || name == "Private_Dirty") memory.uss += kib;
}

// The views point into text, which must outlive them. A final newline adds no empty last line, but
// blank lines in between are kept.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

}  // namespace

Spread spread_of(std::vector<double> values) {
  Spread spread;
  spread.rounds = values.size();
  if (values.empty()) return spread;
  std::ranges::sort(values);
  const auto mid = values.size() / 2;
  // With an even count the two middle values are averaged: 1, 2, 4, 8 has mid 2 and gives (2 + 4)
  // / 2 = 3.
  spread.median = values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
  spread.low = values.front();
  spread.high = values.back();
  return spread;
}

std::string shown(const Spread& spread, int decimals) {
  if (spread.rounds == 0) return "-";
  auto text = fixed(spread.median, decimals);
  if (spread.rounds > 1) text += " (" + fixed(spread.low, decimals) + "-" + fixed(spread.high, decimals) + ")";
  return text;
}

std::string verdict_of(const Spread& spread, double limit, std::string_view unit, int decimals) {
  if (spread.rounds < 3)
    return "no verdict (" + std::to_string(spread.rounds) + " round" + (spread.rounds == 1 ? "" : "s") + ")";
  if (spread.high <= limit) return "met";
  // The excess is the median's, not the lowest round's: 11, 12 and 14 against a limit of 10 give
  // "2.00" and the unit, then "over".
  if (spread.low > limit) return fixed(spread.median - limit, decimals) + std::string(unit) + " over";
  return "inside the noise";
}

// Pairs with a zero divisor are dropped, so the result can be shorter than its inputs and its
// indexes need not be round numbers.
std::vector<double> ratios(const std::vector<double>& a, const std::vector<double>& b) {
  std::vector<double> out;
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i)
    if (b[i] != 0) out.push_back(a[i] / b[i]);
  return out;
}

std::vector<double> differences(const std::vector<double>& a, const std::vector<double>& b) {
  std::vector<double> out;
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) out.push_back(a[i] - b[i]);
  return out;
}

Memory memory_of_rollup(std::string_view text) {
  Memory memory;
  for (const auto line : lines_of(text))
    if (const auto field = field_line(line)) add_field(memory, field->first, field->second);
  return memory;
}

std::string mapping_group(std::string_view name, std::string_view executable) {
  // "[anon" is left unclosed to match named anonymous regions such as "[anon:name]" too.
  if (name.empty() || name == "[heap]" || name.starts_with("[anon")) return "heap";
  if (!executable.empty() && name == executable) return "executable";
  const auto slash = name.rfind('/');
  const auto file = slash == std::string_view::npos ? name : name.substr(slash + 1);
  struct Group {
    std::string_view prefix;
    std::string_view group;
  };
  // Matched against the file name without its folder, by prefix, so that version suffixes don't
  // matter: "libicuuc.so.70" falls under ICU.
  constexpr std::array<Group, 12> kGroups = {{
      {"libjavascriptcoregtk", "JavaScriptCore"},
      {"libwebkit2gtk", "WebKit"},
      {"libcrypto", "libcrypto"},
      {"libssl", "libssl"},
      {"libcurl", "curl and GnuTLS"},
      {"libgnutls", "curl and GnuTLS"},
      {"libnettle", "curl and GnuTLS"},
      {"libhogweed", "curl and GnuTLS"},
      {"libgtk-3", "GTK and GDK"},
      {"libgdk-3", "GTK and GDK"},
      {"libicu", "ICU"},
      {"libstdc++", "libstdc++"},
  }};
  for (const auto& g : kGroups)
    if (file.starts_with(g.prefix)) return std::string(g.group);
  if (file.find(".so") != std::string_view::npos) return "other libraries";
  return "other";
}

std::map<std::string, Memory> memory_by_group(std::string_view smaps, std::string_view executable) {
  std::map<std::string, Memory> groups;
  // Points at the group of the latest header. Later insertions don't invalidate it, since std::map
  // never moves its elements.
  Memory* current = nullptr;
  for (const auto line : lines_of(smaps)) {
    const auto first = line.substr(0, line.find(' '));
    // A header's first word is an address range, with a dash and no colon; anything else is read
    // as a field, and dropped if no header came before it.
    if (first.find('-') == std::string_view::npos || first.find(':') != std::string_view::npos) {
      const auto field = field_line(line);
      if (field && current != nullptr) add_field(*current, field->first, field->second);
      continue;
    }
    // A header: address range, permissions, offset, device, inode, then the name (which may
    // hold blanks, or be absent for anonymous memory).
    std::string_view rest = line;
    // Each turn drops one word and the blanks after it. After five, "7f00-7f10 r-xp 0000 08:01 12
    // /opt/a b.so" leaves "/opt/a b.so", and an anonymous mapping leaves nothing.
    for (int i = 0; i < 5 && !rest.empty(); ++i) {
      const auto blank = rest.find(' ');
      rest = blank == std::string_view::npos ? std::string_view{} : rest.substr(blank);
      rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
    }
    current = &groups[mapping_group(rest, executable)];
  }
  return groups;
}

std::optional<std::map<std::string, double>> perf_counters(std::string_view output) {
  std::map<std::string, double> counters;
  for (const auto line : lines_of(output)) {
    if (line.empty() || line.front() == '#') continue;
    std::vector<std::string_view> cells;
    std::string_view rest = line;
    while (true) {
      const auto comma = rest.find(',');
      cells.push_back(rest.substr(0, comma));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    // value, unit, event, ...
    if (cells.size() < 3 || cells[2].empty()) continue;
    double value = 0;
    // A "<not ...>" cell keeps its event in the result as 0, while other text that is no number
    // drops the line.
    if (!cells[0].starts_with("<not")) {
      const std::string text(cells[0]);
      char* end = nullptr;
      value = std::strtod(text.c_str(), &end);
      if (end == text.c_str()) continue;
    }
    // An event listed on several lines is summed.
    counters[std::string(cells[2])] += value;
  }
  if (counters.empty()) return std::nullopt;
  return counters;
}

std::map<std::string, ThreadSwitches> switches_by_thread(std::string_view perf_script,
                                                        const std::map<int, std::string>& kind_of_pid) {
  std::map<std::string, ThreadSwitches> by_name;
  std::map<std::string, std::set<long>> seen;
  while (!perf_script.empty()) {
    const auto end = perf_script.find('\n');
    std::string_view line = perf_script.substr(0, end);
    // Moves on before any check below can skip the line, so each turn consumes input and the loop
    // ends.
    perf_script = end == std::string_view::npos ? std::string_view{} : perf_script.substr(end + 1);
    while (!line.empty() && line.back() == ' ') line.remove_suffix(1);
    // "<comm> <pid>/<tid>": the name may hold blanks, the ids are the last word.
    const auto blank = line.rfind(' ');
    if (blank == std::string_view::npos) continue;
    const auto ids = line.substr(blank + 1);
    const auto slash = ids.find('/');
    if (slash == std::string_view::npos) continue;
    int pid = 0;
    long tid = 0;
    const auto pid_text = ids.substr(0, slash);
    const auto tid_text = ids.substr(slash + 1);
    if (std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid).ec != std::errc{} ||
        std::from_chars(tid_text.data(), tid_text.data() + tid_text.size(), tid).ec != std::errc{})
      continue;
    const auto kind = kind_of_pid.find(pid);
    if (kind == kind_of_pid.end()) continue;
    auto name = line.substr(0, blank);
    while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
    while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
    const std::string key = kind->second + " " + std::string(name);
    by_name[key].switches += 1;
    // Four lines from threads 41, 41, 42 and 41 under one key make 4 switches but 2 threads, as
    // insert reports only a new id.
    if (seen[key].insert(tid).second) by_name[key].threads += 1;
  }
  return by_name;
}

std::string process_kind(bool is_root, std::string_view name, std::string_view cmdline) {
  if (is_root) return "main";
  std::string kind(name);
  // /proc/PID/cmdline separates the arguments with NUL, or with blanks where a process
  // rewrote it for its title.
  const auto at = cmdline.find("--type=");
  if (at == std::string_view::npos) return kind;
  auto type = cmdline.substr(at + 7);
  // The length 2 is given because the view would otherwise end at the NUL and only blanks would be
  // searched for. Without a separator the type runs to the end of the text.
  type = type.substr(0, type.find_first_of(std::string_view(" \0", 2)));
  return type.empty() ? kind : kind + " " + std::string(type);
}

}  // namespace brisel::bench
