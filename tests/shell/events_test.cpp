#include "shell/events.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "shell/event_channel.h"

namespace kavren {
namespace {

struct SerializeCase {
  const char* name;
  Event event;
  const char* expected;  // nullptr: dropped
};

class SerializeTest : public testing::TestWithParam<SerializeCase> {};

TEST_P(SerializeTest, WritesOneCompactLineOrNothing) {
  bool ok = false;
  const std::string text = serialize(GetParam().event, ok);
  if (GetParam().expected == nullptr) {
    EXPECT_FALSE(ok);
    return;
  }
  ASSERT_TRUE(ok);
  EXPECT_EQ(text, GetParam().expected);
  EXPECT_EQ(text.find('\n'), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Events, SerializeTest,
    testing::Values(
        SerializeCase{"OnlyTheKind", Event{{"event", "started"}}, R"({"event":"started"})"},
        SerializeCase{"Level", Event{{"event", "level"}, {"rms", 0.042}},
                      R"({"event":"level","rms":0.042})"},
        SerializeCase{
            "Integers",
            Event{{"event", "stats"},
                  {"in", std::int64_t{250}},
                  {"converted", std::int64_t{250}},
                  {"samples", std::int64_t{80000}},
                  {"maxAbs", std::int64_t{9123}}},
            R"({"converted":250,"event":"stats","in":250,"maxAbs":9123,"samples":80000})"},
        // A bool stays a bool: a text "default" would read as true in a host's if.
        SerializeCase{"Booleans",
                      Event{{"event", "output"}, {"id", "a"}, {"default", true}, {"x", false}},
                      R"({"default":true,"event":"output","id":"a","x":false})"},
        SerializeCase{
            "EscapesStayOnOneLine",
            Event{{"event", "error"}, {"code", "capture"}, {"message", "a \"b\" \\ c\nd"}},
            R"({"code":"capture","event":"error","message":"a \"b\" \\ c\nd"})"},
        SerializeCase{"InvalidUtf8IsDropped", Event{{"event", "error"}, {"message", "\xff\xfe"}},
                      nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

std::vector<std::string> readLines(int fd) {
  std::string all;
  char chunk[4096];
  for (;;) {
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    all.append(chunk, static_cast<std::size_t>(n));
  }
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = all.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(all.substr(start, nl - start));
  }
  EXPECT_EQ(start, all.size()) << "a line without its newline";
  return lines;
}

TEST(EventChannelTest, ConcurrentLinesNeverMix) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  constexpr int kThreads = 8;
  constexpr int kLines = 500;
  std::thread reader;
  std::vector<std::string> lines;
  reader = std::thread([&] { lines = readLines(fds[0]); });
  {
    EventChannel channel(fds[1]);
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&channel, t] {
        for (int i = 0; i < kLines; ++i) {
          channel.write(R"({"event":"level","thread":)" + std::to_string(t) + R"(,"i":)" +
                        std::to_string(i) + ",\"pad\":\"" + std::string(100, 'x') + "\"}\n");
        }
      });
    }
    for (auto& w : writers) w.join();
    channel.flush(10000);
  }
  close(fds[1]);
  reader.join();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
  std::vector<int> next(kThreads, 0);
  for (const auto& line : lines) {
    const auto json = nlohmann::json::parse(line);  // throws on a mixed line
    const int t = json["thread"];
    EXPECT_EQ(json["i"], next[t]++) << "lines of one thread out of order";
  }
}

TEST(EventChannelTest, AReaderThatStopsReadingNeverBlocksTheWriter) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_GT(fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);
  // Fill the pipe so that the reader looks frozen from the first line on.
  ASSERT_EQ(fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);
  const std::string filler(4096, '.');
  while (write(fds[1], filler.data(), filler.size()) > 0) {
  }
  ASSERT_EQ(fcntl(fds[1], F_SETFL, 0), 0);

  EventChannel channel(fds[1]);
  const auto before = std::chrono::steady_clock::now();
  for (int i = 0; i < 2000; ++i)
    channel.write("{\"event\":\"level\",\"i\":" + std::to_string(i) + "}\n");
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));

  std::vector<std::string> lines;
  std::thread reader([&] { lines = readLines(fds[0]); });
  channel.flush(10000);
  close(fds[1]);
  reader.join();
  // The filler arrives as a first line-less chunk glued to the first event.
  ASSERT_EQ(lines.size(), 2000U);
  EXPECT_EQ(lines[1], "{\"event\":\"level\",\"i\":1}");
  EXPECT_EQ(lines.back(), "{\"event\":\"level\",\"i\":1999}");
}

TEST(EventChannelTest, AReaderThatIsGoneIsIgnored) {
  std::signal(SIGPIPE, SIG_IGN);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  EventChannel channel(fds[1]);
  for (int i = 0; i < 100; ++i) channel.write("{\"event\":\"started\"}\n");
  channel.flush(1000);
  close(fds[1]);
}

}  // namespace
}  // namespace kavren
