// Where the benchmarks find the checkout and the programs they start. The values come from a source the build
// generates in its own folder (bench/CMakeLists.txt): on the compile line they would differ in every checkout and
// build folder, and each benchmark naming one would compile anew in every clone instead of coming from the compiler
// cache. Each benchmark that names one gets this header ahead of its own code.
#pragma once

extern const char xjqbench_source_dir[];
extern const char xjqbench_wfrun[];
extern const char xjqbench_repodriver[];
extern const char xjqbench_xjqfetch[];
extern const char xjqbench_host[];
extern const char xjqbench_demopeer[];

#define XJQ_SOURCE_DIR xjqbench_source_dir
#define XJQ_WFRUN xjqbench_wfrun
#define XJQ_REPODRIVER xjqbench_repodriver
#define XJQ_XJQFETCH xjqbench_xjqfetch
#define XJQ_HOST xjqbench_host
#define XJQ_DEMOPEER xjqbench_demopeer
