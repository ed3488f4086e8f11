# Speech to text: recognition speed, the listening thread's work per 10 ms block, VAD per chunk.
add_executable(speech_bench speech_bench.cpp)
target_link_libraries(speech_bench PRIVATE fenla_stt sim_speech_voice benchmark::benchmark
                                           benchmark::benchmark_main)
fenla_warnings(speech_bench)
# The recogniser alone, beside the engine's wrapper of it (Debian's pocketsphinx.pc names an
# include folder that does not exist: keep the ones that do).
pkg_check_modules(SPEECH_BENCH_SPHINX REQUIRED pocketsphinx)
pkg_get_variable(SPEECH_BENCH_MODELDIR pocketsphinx modeldir)
foreach(dir ${SPEECH_BENCH_SPHINX_INCLUDE_DIRS})
  if(EXISTS ${dir})
    target_include_directories(speech_bench SYSTEM PRIVATE ${dir})
  endif()
endforeach()
target_link_libraries(speech_bench PRIVATE ${SPEECH_BENCH_SPHINX_LINK_LIBRARIES})
target_compile_definitions(speech_bench PRIVATE
  FENLA_POCKETSPHINX_MODELDIR="${SPEECH_BENCH_MODELDIR}")
