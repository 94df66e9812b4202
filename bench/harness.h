// Timing rounds for the benchmarks: each measurement runs its body `iterations`
// times per round, several rounds, and reports the median round.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace bench {

struct Measurement {
    std::string name;
    double medianMicros = 0;  // per iteration
};

Measurement measure(const std::string& name, int rounds, int iterations, const std::function<void()>& body);

void print(const Measurement& m);

// The line every benchmark ends with: our cost over the reference's.
void printRatio(double ours, double reference);

}  // namespace bench
