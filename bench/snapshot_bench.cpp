// The cost of one state snapshot with 80 log entries of long Cyrillic names (the most an event
// carries), next to copying the same record, which is the least any snapshot must do.
#include <benchmark/benchmark.h>

#include "core/job_state.hpp"

namespace {
void fill() {
    std::scoped_lock lock(klipsor::LOCK);
    klipsor::STATE = klipsor::JobState();
    klipsor::STATE.running = true;
    klipsor::STATE.phase = "сжатие";
    klipsor::STATE.name = "Очень длинное имя видеофайла из семейного архива — поездка на море, день 3.mp4";
    for (int i = 0; i < 200; ++i)
        klipsor::STATE.log.push_front({"Очень длинное имя видеофайла из семейного архива — поездка " + std::to_string(i) + ".mp4",
                                       "готово", "1234.5 → 456.7 МБ (−63%)"});
}

void BM_state_payload(benchmark::State& st) {
    fill();
    size_t bytes = 0;
    for (auto _ : st) {
        std::string const text = klipsor::state_payload();
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    st.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_state_payload);

void BM_copy_record_reference(benchmark::State& st) {
    fill();
    for (auto _ : st) {
        std::scoped_lock lock(klipsor::LOCK);
        klipsor::JobState copy = klipsor::STATE;
        copy.log.resize(80);
        benchmark::DoNotOptimize(&copy);
    }
}
BENCHMARK(BM_copy_record_reference);
} // namespace

BENCHMARK_MAIN();
