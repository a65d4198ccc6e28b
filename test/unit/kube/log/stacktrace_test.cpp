/*
 * Checks that captured stack traces name functions and that error log records carry such a trace.
 * Two noinline helpers give the traces known frame names to look for: one calls CaptureStacktrace
 * directly, the other goes through Logger::Error into a sink that collects lines. The last test
 * asks SymbolName about single addresses, without a trace.
 */
#include "kube/log/stacktrace.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "kube/log/logger.h"
#include "kube/log/symbolizer.h"

namespace kube::log {
namespace {

int some_data = 42;

[[gnu::noinline]] std::string captureInNamedFunction() {
  std::string trace = CaptureStacktrace(0);
  asm volatile("" ::: "memory");  // keeps the call from becoming a tail call
  return trace;
}

[[gnu::noinline]] void logErrorFromNamedFunction(const Logger& logger) {
  logger.Error(Error("failed"), "something failed");
  asm volatile("" ::: "memory");
}

TEST(StacktraceTest, NamesFunctionsOfTheExecutableAndGivesModuleOffsets) {
  std::string trace = captureInNamedFunction();
  auto first_line = trace.substr(0, trace.find('\n'));
  EXPECT_NE(first_line.find("captureInNamedFunction"), std::string::npos) << trace;
  // Every frame is a name line followed by a tab-indented "module+0xoffset" line.
  std::size_t lines = 0;
  // The text must not end in a newline. "f\n\tm+0x1" gives two lines, while a trailing newline
  // would add an empty third one, which fails the check for even lines.
  std::size_t start = 0;
  for (std::size_t nl = trace.find('\n'); start <= trace.size(); nl = trace.find('\n', start)) {
    std::string line = trace.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (lines % 2 == 1) {
      EXPECT_EQ(line.rfind('\t', 0), 0u) << line;
      EXPECT_NE(line.find("+0x"), std::string::npos) << line;
    } else {
      EXPECT_FALSE(line.empty());
    }
    ++lines;
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  EXPECT_EQ(lines % 2, 0u) << trace;
}

TEST(StacktraceTest, ErrorRecordTraceStartsAtTheCaller) {
  std::vector<std::string> lines;
  Options options;
  options.sink = Sink::Func([&lines](std::string_view l) { lines.emplace_back(l); });
  logErrorFromNamedFunction(New(std::move(options)));
  ASSERT_EQ(lines.size(), 1u);
  auto record = ParseJson(lines[0]);
  ASSERT_TRUE(record.has_value());
  std::string trace = (*record)["stacktrace"];
  // The logger's own frames must be skipped, so the caller is present and the frames below it are
  // absent.
  EXPECT_NE(trace.find("logErrorFromNamedFunction"), std::string::npos) << trace;
  EXPECT_EQ(trace.find("Logger::write"), std::string::npos) << trace;
  EXPECT_EQ(trace.find("CaptureStacktrace"), std::string::npos) << trace;
}

TEST(SymbolizerTest, ResolvesFunctionsOnly) {
  // This function has internal linkage, so a dynamic symbol table would not list it, unlike qsort
  // below.
  auto own = SymbolName(reinterpret_cast<const void*>(&captureInNamedFunction));
  ASSERT_TRUE(own.has_value());
  EXPECT_NE(own->find("captureInNamedFunction"), std::string::npos) << *own;
  auto library = SymbolName(reinterpret_cast<const void*>(&::qsort));
  ASSERT_TRUE(library.has_value());  // from the C library's dynamic table
  EXPECT_NE(library->find("qsort"), std::string::npos) << *library;
  // An address of data must give no name, not that of a nearby function.
  EXPECT_FALSE(SymbolName(&some_data).has_value());
  EXPECT_FALSE(SymbolName(nullptr).has_value());
}

}  // namespace
}  // namespace kube::log
