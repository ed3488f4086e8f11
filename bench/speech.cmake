# Speech to text: recognition speed, the listening thread's work per 10 ms block, VAD per chunk.
add_executable(speech_bench speech_bench.cpp)
target_link_libraries(speech_bench PRIVATE fenla_stt sim_speech_voice benchmark::benchmark
                                           benchmark::benchmark_main)
fenla_warnings(speech_bench)
