// The line protocol every in-process benchmark worker speaks, so that the harness can time
// them in alternation while each one measures only its own capture, without process start-up.
//
//   capture PATH X Y W H            -> "ok SECONDS" or "error TEXT"
//   threads N SECONDS PREFIX X Y W H -> "ok CAPTURES WALL_SECONDS [CODE:COUNT]..."; thread i
//                                       writes PREFIX<i>.bmp over and over until the time is
//                                       up; the failed calls are counted by result code
//   report                          -> one line of whatever the worker collects, or "ok"
//   quit
//
// BENCH_THREAD_DISPLAYS, when set, names X displays apart by spaces: thread i of a "threads"
// command captures from the i-th (modulo their number), so that threads can be measured each
// on a server of its own against all on one.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace bench {

struct Rect {
    int x;
    int y;
    int width;
    int height;
};

// Captures `rect` to `path`: 0 on success, otherwise a result code above 0 (ours), and
// says why in `error`.
using CaptureFunction = int (*)(const std::string& path, Rect rect, std::string* error);

// Extra words for the "report" command; empty when the worker collects nothing.
using ReportFunction = std::string (*)();

inline double Seconds(std::chrono::steady_clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

namespace detail {
inline thread_local std::string threadDisplay;
}

// The display this thread of a "threads" command captures from; null for the environment's.
inline const char* ThreadDisplay()
{
    return detail::threadDisplay.empty() ? nullptr : detail::threadDisplay.c_str();
}

inline std::vector<std::string> ThreadDisplays()
{
    std::vector<std::string> names;
    const char* listed = std::getenv("BENCH_THREAD_DISPLAYS");
    std::istringstream words(listed ? listed : "");
    for (std::string name; words >> name;)
        names.push_back(name);
    return names;
}

inline void RunThreads(CaptureFunction capture, int count, double seconds,
                       const std::string& prefix, Rect rect)
{
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::atomic<long> captures{0};
    std::mutex failuresGuard;
    std::map<int, long> failures;
    std::chrono::steady_clock::time_point deadline;
    const std::vector<std::string> displays = ThreadDisplays();
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i) {
        threads.emplace_back([&, i] {
            const std::string path = prefix + std::to_string(i) + ".bmp";
            if (!displays.empty())
                detail::threadDisplay = displays[static_cast<size_t>(i) % displays.size()];
            ready.fetch_add(1);
            while (!go.load())
                std::this_thread::yield();
            std::string error;
            while (std::chrono::steady_clock::now() < deadline) {
                const int code = capture(path, rect, &error);
                if (code == 0) {
                    captures.fetch_add(1);
                } else {
                    const std::lock_guard<std::mutex> hold(failuresGuard);
                    failures[code] += 1;
                }
            }
        });
    }
    while (ready.load() < count)
        std::this_thread::yield();
    const auto start = std::chrono::steady_clock::now();
    deadline = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                           std::chrono::duration<double>(seconds));
    go.store(true);
    for (std::thread& thread : threads)
        thread.join();
    const double wall = Seconds(std::chrono::steady_clock::now() - start);
    std::cout << "ok " << captures.load() << ' ' << wall;
    for (const auto& [code, count] : failures)
        std::cout << ' ' << code << ':' << count;
    std::cout << std::endl;
}

inline int RunWorker(CaptureFunction capture, ReportFunction report)
{
    std::cout.precision(9);
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string command;
        words >> command;
        if (command == "quit")
            break;
        if (command == "capture") {
            std::string path;
            Rect rect{};
            if (!(words >> path >> rect.x >> rect.y >> rect.width >> rect.height)) {
                std::cout << "error bad capture command" << std::endl;
                continue;
            }
            std::string error;
            const auto start = std::chrono::steady_clock::now();
            const int code = capture(path, rect, &error);
            const double took = Seconds(std::chrono::steady_clock::now() - start);
            if (code == 0)
                std::cout << "ok " << took << std::endl;
            else
                std::cout << "error " << error << std::endl;
        } else if (command == "threads") {
            int count = 0;
            double seconds = 0;
            std::string prefix;
            Rect rect{};
            if (!(words >> count >> seconds >> prefix >> rect.x >> rect.y >> rect.width >>
                  rect.height) ||
                count < 1) {
                std::cout << "error bad threads command" << std::endl;
                continue;
            }
            RunThreads(capture, count, seconds, prefix, rect);
        } else if (command == "report") {
            const std::string words = report ? report() : std::string();
            std::cout << "ok" << (words.empty() ? "" : " ") << words << std::endl;
        } else {
            std::cout << "error unknown command " << command << std::endl;
        }
    }
    return 0;
}

}  // namespace bench
