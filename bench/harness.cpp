#include "harness.h"

#include <algorithm>
#include <cstdio>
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
    return Measurement{name, perIteration[perIteration.size() / 2]};
}

void print(const Measurement& m) { std::printf("%-40s %12.2f us\n", m.name.c_str(), m.medianMicros); }

void printRatio(double ours, double reference) { std::printf("ratio: %.2f\n", ours / reference); }

}  // namespace bench
