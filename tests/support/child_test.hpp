// What a child run of one test of this executable did, read from gtest's own report of it:
// the child's exit status alone is 0 when its filter names no test (a renamed or removed
// test) or when the test skipped itself, so a parent that reads only the status passes
// without anything having run.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "temp_dir.hpp"

namespace brisel::test {

// A child test whose process cannot end normally (a thread of it serves a bus until the
// process ends) leaves through end_child_test(); gtest writes no report then, and this
// status stands for "ran to its end without a failure".
inline constexpr int kChildTestPassed = 86;

[[noreturn]] inline void end_child_test() {
  std::fflush(stdout);
  std::_Exit(testing::Test::HasFailure() ? 1 : kChildTestPassed);
}

class ChildTestReport {
 public:
  // test_name: "Suite.Name", the one test the child's filter selects.
  explicit ChildTestReport(std::string test_name) : name_(std::move(test_name)) {}

  // The argument that makes the child write its report.
  [[nodiscard]] std::string output_argument() const { return "--gtest_output=json:" + path().string(); }

  // Success when the child (its status as waitpid gives it) ran exactly that test, to its
  // end, without a failure.
  [[nodiscard]] testing::AssertionResult passed(int wait_status) const {
    if (!WIFEXITED(wait_status)) return testing::AssertionFailure() << "the child was killed or crashed";
    if (WEXITSTATUS(wait_status) == kChildTestPassed) return testing::AssertionSuccess();
    if (WEXITSTATUS(wait_status) != 0) return testing::AssertionFailure() << "the child exited " << WEXITSTATUS(wait_status);
    return ran_and_passed();
  }

 private:
  [[nodiscard]] testing::AssertionResult ran_and_passed() const {
    const std::string text = read_file(path());
    if (text.empty()) return testing::AssertionFailure() << "the child wrote no test report";
    const auto report = nlohmann::json::parse(text, nullptr, false);
    if (report.is_discarded() || !report.is_object()) return testing::AssertionFailure() << "unreadable report";
    const auto dot = name_.find('.');
    const std::string suite = name_.substr(0, dot);
    const std::string test = name_.substr(dot + 1);
    int ran = 0;
    bool found = false;
    for (const auto& s : report.value("testsuites", nlohmann::json::array())) {
      for (const auto& t : s.value("testsuite", nlohmann::json::array())) {
        if (t.value("status", "") != "RUN") continue;
        ++ran;
        if (s.value("name", "") != suite || t.value("name", "") != test) continue;
        found = true;
        if (t.value("result", "") != "COMPLETED")
          return testing::AssertionFailure() << name_ << " ended " << t.value("result", "?") << " in the child";
        if (t.contains("failures"))
          return testing::AssertionFailure() << name_ << " failed in the child: " << t["failures"].dump();
      }
    }
    if (!found) return testing::AssertionFailure() << name_ << " did not run in the child";
    if (ran != 1) return testing::AssertionFailure() << "the child ran " << ran << " tests, not only " << name_;
    return testing::AssertionSuccess();
  }

  [[nodiscard]] std::filesystem::path path() const { return dir_.path() / "report.json"; }

  std::string name_;
  TempDir dir_;
};

}  // namespace brisel::test
