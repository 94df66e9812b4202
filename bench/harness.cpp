/*
 * Times a body in rounds and keeps the middle one, and gives benchmarks shared output, setup and a
 * way to stop. runFromOwnFolder ends the run through die, while loadAverage and readEnvFile report
 * no error and give blank or empty results when their file cannot be opened.
 */
#include "harness.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <system_error>
#include <unistd.h>
#include <utility>
#include <vector>

namespace bench {

Measurement measure(const std::string& name, int rounds, int iterations, const std::function<void()>& body) {
    body();  // warm caches and statement caches once
    std::vector<double> perIteration;
    for (int r = 0; r < rounds; ++r) {
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < iterations; ++i) body();
        std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - start;
        perIteration.push_back(took.count() / iterations);
    }
    std::sort(perIteration.begin(), perIteration.end());
    // With 5 rounds this takes index 2, the true median; with 4 it also takes index 2, the slower
    // of the middle two. `rounds` must be at least 1.
    return Measurement{name, perIteration[perIteration.size() / 2]};
}

void print(const Measurement& m) { std::printf("%-40s %12.2f us\n", m.name.c_str(), m.medianMicros); }

void printRatio(double ours, double reference) { std::printf("ratio: %.2f\n", ours / reference); }

std::function<void()> cleanup;

void die(const std::string& what) {
    std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what.c_str());
    // The hook is emptied before it runs, so a die inside the cleanup goes straight to the exit.
    if (auto c = std::exchange(cleanup, nullptr)) c();
    std::exit(1);
}

void runFromOwnFolder() {
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) die("where the benchmark lies: " + ec.message());
    if (::chdir(self.parent_path().c_str()) != 0) die("chdir " + self.parent_path().string());
}

std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

std::map<std::string, std::string> readEnvFile(const std::filesystem::path& file) {
    std::map<std::string, std::string> out;
    std::ifstream in(file);
    // Splits at the first '=', so "A=b=c" gives A the value "b=c"; a repeated name keeps its last
    // value.
    for (std::string line; std::getline(in, line);)
        if (auto eq = line.find('='); eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
    return out;
}

}  // namespace bench
