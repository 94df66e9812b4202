// Timing rounds for the benchmarks: each measurement runs its body `iterations`
// times per round, several rounds, and reports the median round.
#pragma once

#include "platform/result.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace bench {

struct Measurement {
    std::string name;
    double medianMicros = 0;  // per iteration
};

Measurement measure(const std::string& name, int rounds, int iterations, const std::function<void()>& body);

void print(const Measurement& m);

// The line every benchmark ends with: our cost over the reference's.
void printRatio(double ours, double reference);

// What a run must undo when it stops early (a server it started, its
// folders); die runs it once.
extern std::function<void()> cleanup;

// Stops the run: "<program>: what" on standard error, the cleanup, exit 1.
[[noreturn]] void die(const std::string& what);

template <class T>
void must(const quillmar::Result<T>& r, std::string_view what) {
    if (!r) die(std::string(what) + ": " + r.error().message);
}

// Makes the benchmark's own folder the working directory, so that the pages
// it renders name the built-in static files, as an installed program's do: a
// "web/static" folder in the directory it was started from (the source tree
// has one, without the generated files) would replace them. Call it first,
// before anything asks where static files come from; paths given on the
// command line are read before it.
void runFromOwnFolder();

// The machine's load averages over 1, 5 and 15 minutes, as /proc/loadavg
// gives them ("1.02 0.87 0.60"), printed beside a run's figures.
std::string loadAverage();

// The NAME=value lines of an environment file a service script writes.
std::map<std::string, std::string> readEnvFile(const std::filesystem::path& file);

}  // namespace bench
