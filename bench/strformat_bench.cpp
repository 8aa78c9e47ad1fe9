// The printf engine against the C library's snprintf on the conversions the program uses most, each pair in one run.
// The float pair asks snprintf for the 12 significant digits the engine writes by default.
#include "bench_harness.h"
#include "core/strformat.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

namespace {

// Forwards its variadic arguments as a va_list, the form Str_FormatV takes, so the engine's
// benchmarks can be called just like snprintf. Since the format is not checked against the
// arguments here, each caller must pass exactly the types its conversions expect.
bool Engine(std::string &out, const char *format, ...) {
    va_list args;
    va_start(args, format);
    bool ok = Str_FormatV(format, out, args);
    va_end(args);
    return ok;
}

// The engine's %ipv4 receives this array as one pointer, while the snprintf side passes its four
// bytes as separate integers.
const unsigned char kAddress[4] = {192, 168, 1, 20};

void BM_Engine_Int(benchmark::State &state) {
    std::string out;
    int value = 0;
    for (auto _ : state) {
        // The mask keeps the number between 123456 and 124479, so it changes on each pass but
        // always has six digits.
        Engine(out, "%d", 123456 + (value++ & 1023));
        // Nothing reads the text, so this keeps the compiler from discarding the work being timed.
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_Engine_Int);

void BM_Snprintf_Int(benchmark::State &state) {
    char buffer[256];
    int value = 0;
    for (auto _ : state) {
        snprintf(buffer, sizeof buffer, "%d", 123456 + (value++ & 1023));
        benchmark::DoNotOptimize(buffer);
    }
}
BENCHMARK(BM_Snprintf_Int);

void BM_Engine_Text(benchmark::State &state) {
    std::string out;
    for (auto _ : state) {
        Engine(out, "name=%s;", "content-repository-piece");
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_Engine_Text);

void BM_Snprintf_Text(benchmark::State &state) {
    char buffer[256];
    for (auto _ : state) {
        snprintf(buffer, sizeof buffer, "name=%s;", "content-repository-piece");
        benchmark::DoNotOptimize(buffer);
    }
}
BENCHMARK(BM_Snprintf_Text);

void BM_Engine_Hex(benchmark::State &state) {
    std::string out;
    // Starts with eight hex digits, so %08x adds no zeros until the unsigned counter wraps to 0
    // after 559038737 steps.
    unsigned value = 0xdeadbeef;
    for (auto _ : state) {
        Engine(out, "%08x", value++);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_Engine_Hex);

void BM_Snprintf_Hex(benchmark::State &state) {
    char buffer[256];
    unsigned value = 0xdeadbeef;
    for (auto _ : state) {
        snprintf(buffer, sizeof buffer, "%08x", value++);
        benchmark::DoNotOptimize(buffer);
    }
}
BENCHMARK(BM_Snprintf_Hex);

void BM_Engine_Float(benchmark::State &state) {
    std::string out;
    double value = 3.14159265358979;
    for (auto _ : state) {
        Engine(out, "%g", value);
        // The step gives each pass new digits to convert: 3.14159265359 is followed by
        // 3.14259265359 at 12 significant digits.
        value += 0.001;
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_Engine_Float);

void BM_Snprintf_Float(benchmark::State &state) {
    char buffer[256];
    double value = 3.14159265358979;
    for (auto _ : state) {
        snprintf(buffer, sizeof buffer, "%.12g", value);
        value += 0.001;
        benchmark::DoNotOptimize(buffer);
    }
}
BENCHMARK(BM_Snprintf_Float);

void BM_Engine_Int64(benchmark::State &state) {
    std::string out;
    // One above the smallest 64-bit value, so the conversion handles a sign and 19 digits. Adding
    // 1000003 moves it towards zero, first to -9223372036853775804, and cannot overflow from here.
    long long value = -9223372036854775807LL;
    for (auto _ : state) {
        Engine(out, "%lli", value);
        value += 1000003;
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_Engine_Int64);

void BM_Snprintf_Int64(benchmark::State &state) {
    char buffer[256];
    long long value = -9223372036854775807LL;
    for (auto _ : state) {
        snprintf(buffer, sizeof buffer, "%lli", value);
        value += 1000003;
        benchmark::DoNotOptimize(buffer);
    }
}
BENCHMARK(BM_Snprintf_Int64);

// A typical log line: texts, integers, a float, a 64-bit size and an address.
void BM_Engine_MixedLine(benchmark::State &state) {
    std::string out;
    for (auto _ : state) {
        Engine(out, "Piece %s [%5d/%d] %.2f%% of %lli bytes from %ipv4:%d", "a1b2c3d4", 42, 1024, 4.1015625,
               5368709120LL, kAddress, 8080);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_Engine_MixedLine);

void BM_Snprintf_MixedLine(benchmark::State &state) {
    char buffer[256];
    for (auto _ : state) {
        snprintf(buffer, sizeof buffer, "Piece %s [%5d/%d] %.2f%% of %lli bytes from %d.%d.%d.%d:%d", "a1b2c3d4", 42,
                 1024, 4.1015625, 5368709120LL, kAddress[0], kAddress[1], kAddress[2], kAddress[3], 8080);
        benchmark::DoNotOptimize(buffer);
    }
}
BENCHMARK(BM_Snprintf_MixedLine);

} // namespace

int main(int argc, char **argv) {
    std::vector<xjqbench::Comparison> pairs;
    // Each suffix must match a registered pair of functions, since BENCHMARK uses the function's
    // name: "Int" gives BM_Engine_Int and BM_Snprintf_Int. A new conversion needs both functions
    // and its suffix here.
    for (const char *conversion : {"Int", "Text", "Hex", "Float", "Int64", "MixedLine"})
        pairs.push_back({std::string("BM_Engine_") + conversion, std::string("BM_Snprintf_") + conversion});
    return xjqbench::Main(argc, argv, pairs);
}
