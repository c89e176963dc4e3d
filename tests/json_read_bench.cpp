// Prints how long the JSON readers take over 4 MiB documents (the largest reply gRPC
// lets through): one object of many ignored members, a long credentials list, and an
// identity-provider reply of many members. Figures only; run by scripts/bench.sh.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

#include "edge/internal/documents.h"

namespace {

constexpr std::size_t kSize = 4 * 1024 * 1024;

// `open`, then `item(i)` for i = 0, 1, … separated by commas while the text stays
// within kSize, then `close`.
std::string document(const std::string& open, const std::function<std::string(int)>& item,
                     const std::string& close, int& items) {
  std::string text = open;
  for (items = 0;; ++items) {
    std::string next = (items == 0 ? "" : ",") + item(items);
    if (text.size() + next.size() + close.size() > kSize) break;
    text += next;
  }
  return text + close;
}

// The best of three runs, in milliseconds.
double millisecondsToRead(const std::function<bool()>& read) {
  double best = 1e300;
  for (int run = 0; run < 3; ++run) {
    const auto start = std::chrono::steady_clock::now();
    if (!read()) {
      std::fprintf(stderr, "the document did not read\n");
      std::exit(1);
    }
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    best = std::min(best, took.count());
  }
  return best;
}

void report(const char* label, const std::string& text, int items,
            const std::function<bool()>& read) {
  std::printf("%-40s %8.1f ms   (%zu bytes, %d items)\n", label, millisecondsToRead(read),
              text.size(), items);
}

}  // namespace

int main() {
  int items = 0;
  const std::string members =
      document(R"({"credentials":[{"name":"TOKEN","value":"v"}],)",
               [](int i) { return "\"member" + std::to_string(i) + "\":" + std::to_string(i); },
               "}", items);
  report("credentials, one object of many members", members, items,
         [&] { return edge::internal::readWorkloadCredentials(members).ok(); });

  const std::string list = document(R"({"version":"1.0.0","credentials":[)",
                                    [](int i) {
                                      return R"({"name":"NAME_)" + std::to_string(i) +
                                             R"(","value":"value-)" + std::to_string(i) + "\"}";
                                    },
                                    "]}", items);
  report("credentials, a long list", list, items,
         [&] { return edge::internal::readWorkloadCredentials(list).ok(); });

  const std::string reply =
      document(R"({"access_token":"a.b.c",)",
               [](int i) { return "\"Access_Token\":\"t" + std::to_string(i) + "\""; }, "}", items);
  report("identity-provider reply, many members", reply, items,
         [&] { return edge::internal::readAccessTokenReply(reply).ok(); });
  return 0;
}
